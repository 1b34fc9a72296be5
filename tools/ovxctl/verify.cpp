// verify: drift between what the current policies would commit now and what the driver holds,
// per list, with the causes the machine shows for it.
#include <algorithm>
#include <iostream>
#include <set>

#include "drift.h"
#include "platform/errors.h"

namespace ovxctl {
namespace {

// The text before the last backslash: "C:\Data\soak\a.exe" gives "C:\Data\soak". A name without a
// backslash gives the empty string, so all such names fall in one folder.
std::string ParentOf(const std::string& path) {
  const auto at = path.find_last_of('\\');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// A section that is not an object, or has no "entries", counts as an empty list. A list the driver
// does not hold therefore compares as empty.
json Entries(const json& section) { return section.is_object() ? section.value("entries", json::array()) : json::array(); }

// The entries of `from` that `other` lacks, in `from`'s order.
json Difference(const json& from, const json& other) {
  // A multiset matches entries one for one, keyed by EntryIdentity rather than the whole JSON. For
  // example, from [a, a, b] with other [a] gives [a, b], so a duplicate the other side holds once
  // still shows.
  std::multiset<std::string> others;
  for (const json& entry : other) others.insert(EntryIdentity(entry));
  json difference = json::array();
  for (const json& entry : from) {
    const auto found = others.find(EntryIdentity(entry));
    if (found == others.end()) {
      difference.push_back(entry);
    } else {
      others.erase(found);
    }
  }
  return difference;
}

// The latest of the commits of a kind's lists, as ISO text (which sorts by time); empty when
// none was ever committed.
std::string LastCommit(const json& lists) {
  std::string latest;
  for (const auto& [name, list] : lists.items()) {
    // Lists whose committedAt is not a string (null when the driver never held them) are skipped.
    // std::max on the text picks the latest time only because both sides use the same ISO form.
    if (list["committedAt"].is_string()) latest = std::max(latest, list["committedAt"].get<std::string>());
  }
  return latest;
}

std::string RefusalText(const json& request) {
  // Fields the request lacks fall back to empty text or 0, so the text is always built.
  std::string text = request.value("command", std::string()) + " answered " +
                     std::to_string(request.value("answer", std::uint32_t{0}));
  const std::string why = request.value("answerText", std::string());
  if (!why.empty()) text += " (" + why + ")";
  return text + " at " + request.value("time", std::string()) + ", request #" +
         std::to_string(request.value("sequence", std::size_t{0}));
}

void RenderList(const std::string& name, const json& list) {
  // "expected" is an array, but "held" is already a count (CompareKind stores held.size()).
  std::cout << "  " << name << ": " << list["expected"].size() << " expected, " << list["held"].get<std::size_t>()
            << " held";
  if (list["committedAt"].is_string()) {
    std::cout << " (committed at " << list["committedAt"].get<std::string>() << ")";
  } else {
    std::cout << " (never committed)";
  }
  if (list["missing"].empty() && list["unexpected"].empty()) {
    std::cout << ": agree\n";
    return;
  }
  std::cout << ": " << list["missing"].size() << " missing from the driver, " << list["unexpected"].size()
            << " held that no policy produces\n";
  for (const json& entry : list["missing"]) std::cout << "    missing     " << EntryText(entry) << "\n";
  for (const json& entry : list["unexpected"]) std::cout << "    unexpected  " << EntryText(entry) << "\n";
}

void RenderVerify(const json& result) {
  std::cout << "verify on " << result["machine"].get<std::string>() << ": "
            << (result["agree"].get<bool>() ? "the driver holds what the current policies commit" : "drift") << "\n";
  for (const json& kind : result["policies"]) {
    std::cout << "\n" << kind["kind"].get<std::string>() << " policy " << kind["policyFile"].get<std::string>();
    // An absent policy has no digest, writtenAt or lists, so the loop must move on before reading
    // them.
    if (!kind["present"].get<bool>()) {
      std::cout << ": none (the service has no current policy of this kind; nothing to compare)\n";
      continue;
    }
    std::cout << " (" << kind["digest"].get<std::string>() << ", written " << kind["writtenAt"].get<std::string>()
              << ")" << (kind["accepted"].get<bool>() ? "" : ": rejected by the module as a whole") << "\n";
    for (const auto& [name, list] : kind["lists"].items()) RenderList(name, list);
    for (const json& cause : kind["causes"]) std::cout << "  cause: " << cause.get<std::string>() << "\n";
  }
}

}  // namespace

json CompareKind(OfflineModule& module, const Machine& machine, PolicyKind kind, const Holdings& holdings) {
  const fs::path file = machine.policies / CurrentPolicyFileName(kind);
  json result = {{"kind", KindName(kind)}, {"policyFile", file.string()}};
  const auto document = ReadWholeFile(file);
  result["present"] = document.has_value();
  // With no current policy file there is nothing to compare, and the kind counts as agreeing so it
  // cannot make verify fail.
  if (!document) {
    result["agree"] = true;
    return result;
  }
  const OfflinePolicy policy = module.Read(kind, *document);
  result["digest"] = policy.digest;
  result["writtenAt"] = FileTime(file);
  result["accepted"] = policy.accepted;
  const json& committed = holdings.committed.committed;
  bool agree = true;
  json lists = json::object();
  std::set<std::string> tooLarge;
  for (const auto& name : policy.tooLarge) tooLarge.insert(name.get<std::string>());
  for (const std::string& list : ListsOf(kind)) {
    // What a commit would send: the parsed list without the names too large for a request.
    json expected = json::array();
    for (const json& entry : policy.lists[list]) {
      // Too-large names are matched by fileName alone, so only entries carrying that field can be
      // dropped here.
      if (!tooLarge.count(entry.value("fileName", std::string()))) expected.push_back(entry);
    }
    const json held = Entries(committed.value(list, json()));
    // committedAt is null when the driver holds no list of that name. RenderList shows that as
    // "never committed", and LastCommit skips it.
    json shown = {{"committedAt", committed.contains(list) ? committed[list].value("committedAt", json()) : json()},
                  {"expected", expected},
                  {"held", held.size()}};
    if (!policy.accepted) {
      // A rejected policy commits nothing: there is no list to compare with.
      shown["missing"] = json::array();
      shown["unexpected"] = json::array();
    } else {
      shown["missing"] = Difference(expected, held);
      shown["unexpected"] = Difference(held, expected);
    }
    // Any single list with a difference makes the whole kind drift.
    if (!shown["missing"].empty() || !shown["unexpected"].empty()) agree = false;
    lists[list] = std::move(shown);
  }
  result["lists"] = lists;

  json causes = json::array();
  if (!policy.accepted) {
    // A rejected policy compares as equal on every list, since both sides are emptied, so drift
    // has to be forced here.
    agree = false;
    causes.push_back("the module rejects the current policy as a whole" +
                     (policy.loadError.empty() ? std::string() : " (" + policy.loadError + ")") +
                     ": it commits nothing from it, and the driver keeps the lists of an earlier policy");
  }
  result["agree"] = agree;
  // An agreeing kind stops here with no causes, because a rejection has already made agree false.
  if (agree) {
    result["causes"] = causes;
    return result;
  }
  const std::string lastCommit = LastCommit(lists);
  const std::string written = result["writtenAt"].get<std::string>();
  // Times are compared as ISO text. This cause applies when the file was written after every
  // commit of the kind's lists, or when none was ever committed. A rejected policy is left out, as
  // its own cause already explains the drift.
  if (policy.accepted && (lastCommit.empty() || written > lastCommit)) {
    causes.push_back("published but never applied: the current policy was written at " + written +
                     (lastCommit.empty() ? std::string(", and the driver never committed these lists")
                                         : ", after the driver's last commit of these lists at " + lastCommit) +
                     " (the module was down or busy, or the broker did not deliver it)");
  }
  for (const std::string& list : ListsOf(kind)) {
    // Each refused request that RefusedBeforeLastCommit returns for a list adds one cause, naming
    // that list.
    for (const json& refused : RefusedBeforeLastCommit(holdings, list)) {
      causes.push_back("a refused request: " + RefusalText(refused) + "; its entries never reached the " + list + " list");
    }
  }
  for (const char* name : {"registry.reg", "machine.json"}) {
    const std::string changed = FileTime(machine.root / name);
    // A machine file only counts when both times are known and it was written after the last
    // commit.
    if (!lastCommit.empty() && !changed.empty() && changed > lastCommit) {
      causes.push_back(std::string("the machine changed since the last commit: ") + name + " was written at " + changed +
                       ", so a variable, key or drive the policy uses may give other targets now");
    }
  }
  // Files a pattern matched then and matches now differ when files came or went in its folder.
  std::set<std::string> patternFolders;
  for (const PolicyElement& element : policy.elements) {
    // Only elements with search text (directory patterns) take part. The folders of the targets
    // they produced then are gathered.
    if (element.search.empty()) continue;
    for (const json& target : element.targets) patternFolders.insert(ParentOf(target.value("fileName", std::string())));
  }
  const json& files = lists.contains("files") ? lists["files"] : json::object();
  // Starts true only for the file kind with at least one pattern folder, and turns false at the
  // first differing file outside those folders. A pattern target "C:\Data\soak\a.exe" gives folder
  // "C:\Data\soak": a missing "C:\Data\soak\b.exe" keeps it true, a missing "C:\Other\c.exe"
  // clears it.
  bool onlyPatternFiles = kind == PolicyKind::File && !patternFolders.empty();
  bool anyFileDiffers = false;
  for (const char* side : {"missing", "unexpected"}) {
    for (const json& entry : files.value(side, json::array())) {
      anyFileDiffers = true;
      if (!patternFolders.count(ParentOf(entry.value("fileName", std::string())))) onlyPatternFiles = false;
    }
  }
  // The pattern cause also requires the directories list to agree.
  const bool directoriesDiffer = kind == PolicyKind::File && lists.contains("directories") &&
                                 (!lists["directories"]["missing"].empty() || !lists["directories"]["unexpected"].empty());
  if (onlyPatternFiles && anyFileDiffers && !directoriesDiffer) {
    causes.push_back("files came or went in a folder that a directory pattern searches: the pattern matches other files now than at the commit");
  }
  // Reached with no earlier cause, an accepted policy and a known commit. That means the commit is
  // no older than the file, so the driver's lists came from other targets.
  if (causes.empty() && policy.accepted && !lastCommit.empty()) {
    causes.push_back("the driver's lists were committed at " + lastCommit + ", after the current policy was written at " +
                     written + ", from other targets: a policy other than the service's current one was published");
  }
  if (causes.empty()) {
    causes.push_back("no cause the machine shows: the journal no longer holds the commit, or the driver's state was changed");
  }
  result["causes"] = std::move(causes);
  return result;
}

int Verify(const CommonOptions& common) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  const Holdings holdings = ReadHoldings(*machine);
  // When the driver's holdings cannot be read, their status becomes the exit code. The error goes
  // to JSON output only when JSON was asked for.
  if (holdings.committed.status != kExitOk) {
    Complain(holdings.committed.error);
    if (common.json) Emit({{"machine", machine->root.string()}, {"error", holdings.committed.error}});
    return holdings.committed.status;
  }
  json result = {{"machine", machine->root.string()}};
  // The fields of `where` are merged into the top level of the result.
  result.update(holdings.committed.where);
  json policies = json::array();
  bool agree = true;
  {
    // The block ends the module's life before the result is printed.
    OfflineModule module;
    // The file kind is compared before the registry kind, and verify agrees only when both kinds
    // agree.
    for (PolicyKind kind : {PolicyKind::File, PolicyKind::Registry}) {
      json compared = CompareKind(module, *machine, kind, holdings);
      agree = agree && compared["agree"].get<bool>();
      policies.push_back(std::move(compared));
    }
  }
  result["agree"] = agree;
  result["policies"] = std::move(policies);
  Print(common, result, RenderVerify);
  // Drift of any kind, including a rejected current policy, gives kExitFailed.
  return agree ? kExitOk : kExitFailed;
}

}  // namespace ovxctl
