// explain: why a file, directory or registry key is protected or not. The target is put into
// the driver's form by the module's own code (a one-element policy read offline), the current
// policies are read the same way, and the elements whose targets match are traced step by step
// to the list they land in and to the commit since which the driver holds them.
#include <algorithm>
#include <iostream>
#include <sstream>

#include <pugixml.hpp>

#include "config/path_variables.h"
#include "drift.h"
#include "platform/text.h"

namespace ovxctl {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Paths and keys name the same target without regard to case, as the system names them.
bool SameTarget(const std::string& a, const std::string& b) {
  return Lower(WithoutTrailingSeparator(a)) == Lower(WithoutTrailingSeparator(b));
}

// `inner` lies below the folder or key `outer`.
bool Below(const std::string& inner, const std::string& outer) {
  const std::string folder = Lower(WithoutTrailingSeparator(outer)) + "\\";
  return Lower(inner).rfind(folder, 0) == 0;
}

std::string Parent(const std::string& path) {
  const std::string trimmed = WithoutTrailingSeparator(path);
  const auto at = trimmed.find_last_of("\\/");
  return at == std::string::npos ? std::string() : trimmed.substr(0, at);
}

std::string LastName(const std::string& path) {
  const std::string trimmed = WithoutTrailingSeparator(path);
  const auto at = trimmed.find_last_of("\\/");
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// The file-name pattern rules for "*" and "?", without regard to case: enough to say whether a
// pattern could have matched a name.
bool Matches(const std::string& pattern, const std::string& name) {
  const std::string p = Lower(pattern), n = Lower(name);
  std::size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi, ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++, mark = ni;
    } else if (star != std::string::npos) {
      pi = star + 1, ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Operators write the hives short; policies write them in full.
std::string FullHiveName(const std::string& key) {
  static const std::pair<const char*, const char*> kShort[] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                                                {"HKCU", "HKEY_CURRENT_USER"},
                                                                {"HKCR", "HKEY_CLASSES_ROOT"},
                                                                {"HKCC", "HKEY_CURRENT_CONFIG"}};
  const std::string upper = [&] {
    std::string text = key.substr(0, key.find('\\'));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  }();
  for (const auto& [brief, full] : kShort) {
    if (upper == brief || upper == full) return full + key.substr(std::min(key.size(), upper.size()));
  }
  return key;
}

bool IsRegistryTarget(const std::string& target) {
  const std::string lower = Lower(target);
  return lower.rfind("hk", 0) == 0 || lower.rfind("\\registry\\", 0) == 0;
}

// A one-element policy naming the target, written by the XML library so that any text is
// carried as it is.
std::string OneElementPolicy(bool registry, const std::string& target) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("policy");
  if (registry) {
    pugi::xml_node key = root.append_child("key");
    key.append_attribute("name") = target.c_str();
    key.append_child("value").append_attribute("name") = "x";
  } else {
    root.append_child("file").append_attribute("filename") = target.c_str();
  }
  std::ostringstream out;
  document.save(out, "", pugi::format_raw);
  return out.str();
}

// The %NAME% variables of a path and their values now.
json Variables(const std::string& text) {
  json variables = json::array();
  std::size_t at = 0;
  while ((at = text.find('%', at)) != std::string::npos) {
    const std::size_t close = text.find('%', at + 1);
    if (close == std::string::npos) break;
    const std::string token = text.substr(at, close - at + 1);
    const std::string value = platform::ToUtf8(ExpandPathVariables(platform::FromUtf8(token).c_str()));
    variables.push_back({{"variable", token}, {"value", value}, {"defined", value != token}});
    at = close + 1;
  }
  return variables;
}

std::string TargetName(const json& target) {
  return target.contains("keyName") ? target["keyName"].get<std::string>() : target["fileName"].get<std::string>();
}

// The steps from an element to a target it produced.
json Steps(const PolicyElement& element, const json& target) {
  json steps = json::object();
  const std::string written = element.attributes.value(
      "filename", element.attributes.value("path", element.attributes.value("name", std::string())));
  steps["written"] = written;
  if (!target.contains("keyName")) {
    steps["variables"] = Variables(written);
    steps["expanded"] = platform::ToUtf8(ExpandPathVariables(platform::FromUtf8(written).c_str()));
    if (!element.search.empty()) {
      steps["search"] = element.search;
      steps["matched"] = LastName(target["fileName"].get<std::string>());
    }
    steps["deviceForm"] = target["fileName"];
  } else {
    steps["keyForm"] = target["keyName"];
    steps["valueName"] = target["valueName"];
  }
  steps["list"] = target["list"];
  return steps;
}


void RenderExplain(const json& result) {
  std::cout << result["target"].get<std::string>() << " -> " << result["driverForm"].get<std::string>() << "\n";
  if (result.contains("formError")) std::cout << "  " << result["formError"].get<std::string>() << "\n";
  if (result["producedBy"].empty()) {
    std::cout << "not produced by any element of the current policies\n";
  }
  for (const json& found : result["producedBy"]) {
    std::cout << "\n" << found["how"].get<std::string>() << ": " << found["kind"].get<std::string>() << " policy "
              << found["digest"].get<std::string>() << ", " << PlaceText(found["element"]) << "\n";
    const json& steps = found["steps"];
    if (steps.contains("variables")) {
      for (const json& variable : steps["variables"]) {
        std::cout << "  variable  " << variable["variable"].get<std::string>() << " = "
                  << (variable["defined"].get<bool>() ? variable["value"].get<std::string>() : "(not defined: kept as written)")
                  << "\n";
      }
      std::cout << "  expanded  " << steps["expanded"].get<std::string>() << "\n";
    }
    if (steps.contains("search")) {
      std::cout << "  search    " << steps["search"].get<std::string>() << " matched " << steps["matched"].get<std::string>()
                << "\n";
    }
    if (steps.contains("deviceForm")) std::cout << "  device    " << steps["deviceForm"].get<std::string>() << "\n";
    if (steps.contains("keyForm")) {
      const std::string value = steps["valueName"].get<std::string>();
      std::cout << "  key       " << steps["keyForm"].get<std::string>() << "  " << (value.empty() ? "(whole key)" : value)
                << "\n";
    }
    std::cout << "  list      " << steps["list"].get<std::string>() << "\n";
    const json& driver = found["driver"];
    if (driver["held"].get<bool>()) {
      std::cout << "  driver    holds it";
      if (driver.contains("sinceSequence")) {
        std::cout << (driver.value("sinceOldest", false) ? " since at least" : " since") << " commit #"
                  << driver["sinceSequence"].get<std::size_t>() << " at " << driver["since"].get<std::string>();
      }
      std::cout << "\n";
    } else {
      std::cout << "  driver    does not hold it (run `ovxctl verify` for why)\n";
    }
  }
  if (!result["closest"].empty()) {
    std::cout << "\nclosest elements:\n";
    for (const json& close : result["closest"]) {
      std::cout << "  " << close["kind"].get<std::string>() << " policy, " << PlaceText(close["element"]) << "\n    "
                << close["why"].get<std::string>() << "\n";
    }
  }
}

}  // namespace

int Explain(const CommonOptions& common, const std::string& typed) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  const bool registry = IsRegistryTarget(typed);
  const std::string target = registry ? FullHiveName(typed) : typed;
  const Holdings holdings = ReadHoldings(*machine);

  OfflineModule module;
  json result = {{"machine", machine->root.string()}, {"target", typed}, {"kind", registry ? "registry" : "file"}};
  // The target in the driver's form, by the module's own conversion.
  std::string driverForm;
  if (Lower(target).rfind("\\registry\\", 0) == 0) {
    driverForm = target;
  } else {
    const OfflinePolicy own = module.Read(registry ? PolicyKind::Registry : PolicyKind::File,
                                          OneElementPolicy(registry, target));
    const json& list = own.lists[registry ? "registry" : "files"];
    if (!list.empty()) {
      driverForm = TargetName(list[0]);
    } else if (!own.errorLines.empty()) {
      result["formError"] = own.errorLines.front();
    }
  }
  result["driverForm"] = driverForm;
  if (!registry) result["variables"] = Variables(target);

  json producedBy = json::array();
  json closest = json::array();
  const std::string folder = Parent(driverForm);
  const std::string drive = target.size() >= 2 && target[1] == ':' ? Lower(target.substr(0, 2)) : std::string();
  for (PolicyKind kind : {PolicyKind::File, PolicyKind::Registry}) {
    if ((kind == PolicyKind::Registry) != registry) continue;
    const auto document = ReadWholeFile(machine->policies / CurrentPolicyFileName(kind));
    if (!document) continue;
    const OfflinePolicy policy = module.Read(kind, *document);
    for (const PolicyElement& element : policy.elements) {
      bool produced = false;
      for (const json& produced_target : element.targets) {
        const std::string name = TargetName(produced_target);
        const bool exact = !driverForm.empty() && SameTarget(name, driverForm);
        const bool covering = !driverForm.empty() && !exact &&
                              (produced_target["list"] == "directories" ||
                               (registry && produced_target["valueName"].get<std::string>().empty())) &&
                              Below(driverForm, name);
        if (!exact && !covering) continue;
        produced = true;
        json found = {{"how", exact ? "produced by" : registry ? "below a whole key of" : "below a directory of"},
                      {"kind", KindName(kind)},
                      {"digest", policy.digest},
                      {"accepted", policy.accepted},
                      {"element", ElementJson(element)},
                      {"target", produced_target},
                      {"steps", Steps(element, produced_target)}};
        json driver = {{"held", false}};
        if (holdings.committed.status == kExitOk) {
          const std::string list = produced_target["list"].get<std::string>();
          json entry = produced_target;
          entry.erase("list");
          const std::string identity = EntryIdentity(entry);
          const json& held = holdings.committed.committed.value(list, json::object()).value("entries", json::array());
          driver["held"] = std::any_of(held.begin(), held.end(), [&](const json& e) { return EntryIdentity(e) == identity; });
          if (driver["held"].get<bool>()) {
            if (auto since = FindHeldSince(holdings, list, identity)) {
              driver["sinceSequence"] = since->commit.sequence;
              driver["since"] = since->commit.time;
              driver["sinceOldest"] = since->sinceOldest;
            }
          }
        } else {
          driver["error"] = holdings.committed.error;
        }
        found["driver"] = std::move(driver);
        producedBy.push_back(std::move(found));
      }
      if (produced || (driverForm.empty() && drive.empty())) continue;
      // Why a nearby element did not produce the target.
      std::string why;
      const std::string written = element.attributes.value("filename", element.attributes.value("path", std::string()));
      if (!element.search.empty() && !driverForm.empty()) {
        const std::string pattern = LastName(element.search);
        bool sameFolder = false;
        for (const json& t : element.targets) sameFolder = sameFolder || SameTarget(Parent(TargetName(t)), folder);
        const std::string searchedFolder = Lower(Parent(element.search));
        if (sameFolder || (!folder.empty() && Lower(LastName(folder)) == Lower(LastName(searchedFolder)))) {
          why = Matches(pattern, LastName(driverForm))
                    ? "its pattern " + pattern + " matches " + LastName(driverForm) +
                          ", but the file was not there when the search " + element.search + " was made"
                    : "its pattern " + pattern + " does not match " + LastName(driverForm) + " (search " +
                          element.search + ")";
        }
      }
      if (why.empty() && !element.rejected.empty() && !drive.empty() && Lower(written).rfind(drive, 0) == 0) {
        why = "it names the same drive, which the machine lacks or cannot convert: " + element.rejected.front();
      }
      if (why.empty() && !folder.empty()) {
        for (const json& t : element.targets) {
          if (SameTarget(Parent(TargetName(t)), folder)) {
            why = "it protects " + TargetName(t) + " in the same " + (registry ? "key" : "folder") + ", not this target";
            break;
          }
        }
      }
      if (why.empty() && !element.note.empty() && !driverForm.empty() && registry &&
          SameTarget(element.attributes.value("name", std::string()), target)) {
        why = element.note;
      }
      if (!why.empty() && closest.size() < 8) {
        closest.push_back({{"kind", KindName(kind)}, {"element", ElementJson(element)}, {"why", why}});
      }
    }
  }
  result["producedBy"] = std::move(producedBy);
  result["closest"] = std::move(closest);
  const bool protectedNow = std::any_of(result["producedBy"].begin(), result["producedBy"].end(),
                                        [](const json& found) { return found["driver"]["held"].get<bool>(); });
  result["protected"] = protectedNow;
  Print(common, result, RenderExplain);
  return result["producedBy"].empty() ? kExitFailed : kExitOk;
}

}  // namespace ovxctl
