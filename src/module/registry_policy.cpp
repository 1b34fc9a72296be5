// Registry policy: the document's key and value elements become RegistryList entries in the
// kernel's key form.
#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "module/hardening.h"
#include "module/policy_document.h"
#include "module/settings.h"
#include "platform/registry.h"

namespace {

struct HiveMapping {
  WStringView hive;
  WStringView kernelRoot;
};

// Applied in this order, each to the first occurrence of its hive name, case kept.
constexpr std::array<HiveMapping, 4> HiveMap{{
    {u"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
    {u"HKEY_CLASSES_ROOT", u"\\Registry\\Machine\\Software\\Classes"},
    {u"HKEY_CURRENT_USER", u"\\Registry\\User"},
    {u"HKEY_CURRENT_CONFIG", u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"},
}};

// The hive names as the document spells them, row for row.
constexpr std::array<std::string_view, 4> HiveNames{"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                                    "HKEY_CURRENT_CONFIG"};
constexpr std::string_view kHivePrefix = "HKEY_";
static_assert([] {
  for (std::size_t row = 0; row < HiveMap.size(); ++row) {
    if (HiveNames[row].size() != HiveMap[row].hive.size() || !HiveNames[row].starts_with(kHivePrefix)) return false;
    for (std::size_t i = 0; i < HiveNames[row].size(); ++i) {
      if (HiveNames[row][i] != HiveMap[row].hive[i]) return false;
    }
  }
  return true;
}());

// While the legacy vendor's update agent is installed, its keys must stay writable for it.
constexpr const char16_t* kUpdateServerKey = u"Software\\Halvorn\\Update Server";
constexpr const char16_t* kUpdateServerKey32 = u"Software\\wow6432node\\Halvorn\\Update Server";

void MapHive(WString& keyPath) {
  for (const HiveMapping& row : HiveMap) {
    std::size_t at = keyPath.find(row.hive);
    if (at != WString::npos) keyPath.replace(at, row.hive.size(), row.kernelRoot);
  }
}

bool IsAscii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The key's name in kernel form: its text as policy::TextInto gives it, then MapHive. A name
// in ASCII is mapped on its bytes and widened once. That gives the same text: every hive name
// starts with "HKEY_", no two can overlap, and no kernel root contains one, so replacing one
// hive name never makes or breaks another's first occurrence, and each can be found in the
// name as written.
void KernelKeyPath(const pugi::xml_attribute& name, WString& keyPath) {
  const std::string_view bytes = name.value();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) || !IsAscii(bytes)) {
    policy::TextInto(name, keyPath);
    MapHive(keyPath);
    return;
  }
  struct Found {
    std::size_t at;
    std::size_t row;
  };
  std::array<Found, HiveMap.size()> found{};
  std::size_t foundCount = 0;
  std::array<bool, HiveMap.size()> seen{};
  for (std::size_t at = bytes.find(kHivePrefix); at != std::string_view::npos && foundCount < HiveMap.size();
       at = bytes.find(kHivePrefix, at + kHivePrefix.size())) {
    for (std::size_t row = 0; row < HiveMap.size(); ++row) {
      if (!seen[row] && bytes.substr(at).starts_with(HiveNames[row])) {
        seen[row] = true;
        found[foundCount++] = {at, row};
        break;
      }
    }
  }
  // Found in the order of the text already: each occurrence is later than the one before.
  std::size_t length = bytes.size();
  for (std::size_t i = 0; i < foundCount; ++i) {
    length = length - HiveNames[found[i].row].size() + HiveMap[found[i].row].kernelRoot.size();
  }
  keyPath.resize(length);
  char16_t* to = keyPath.data();
  std::size_t from = 0;
  auto widen = [&](std::size_t end) {
    for (; from < end; ++from) *to++ = static_cast<unsigned char>(bytes[from]);
  };
  for (std::size_t i = 0; i < foundCount; ++i) {
    widen(found[i].at);
    const WStringView root = HiveMap[found[i].row].kernelRoot;
    to = std::copy(root.begin(), root.end(), to);
    from += HiveNames[found[i].row].size();
  }
  widen(bytes.size());
}

bool KeyExists(const char16_t* subKey) {
  platform::HKEY opened = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, subKey, 0, platform::KEY_ALL_ACCESS, &opened) !=
      static_cast<platform::LSTATUS>(platform::ERROR_SUCCESS)) {
    return false;
  }
  platform::UniqueKey close(opened);
  return true;
}

// A whole-key entry for the legacy vendor key is left out while an update server key exists.
bool ExcludedLegacyVendorKey(WStringView keyPath) {
  static const WString nativePath = WString(u"\\Registry\\Machine\\SOFTWARE\\") + WString(settings::kLegacyVendorKeyName);
  static const WString path32 =
      WString(u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\") + WString(settings::kLegacyVendorKeyName);
  bool nativeServer = KeyExists(kUpdateServerKey);
  bool server32 = KeyExists(kUpdateServerKey32);
  return (keyPath == nativePath && (nativeServer || server32)) || (keyPath == path32 && server32);
}

}  // namespace

bool Hardening::ParseRegData(EventData* record) {
  Logger->LogMsg(loglevel::kTrace, u"Enter ParseRegData");
  bool result = true;
  RegistryList.clear();
  pugi::xml_document document;
  switch (policy::LoadDocument(record, document, *Logger, u"ParseRegData")) {
    case policy::LoadResult::Empty:
      break;
    case policy::LoadResult::Malformed:
      result = false;
      break;
    case policy::LoadResult::Loaded: {
      // Each child is removed once walked: its memory goes back while the list grows, so the
      // document and the list are not both held whole. The attribute texts stay with the
      // document until it is destroyed.
      pugi::xml_node root = document.first_child();
      WString keyPath;
      WString valueName;
      for (pugi::xml_node key = root.first_child(); key;) {
        const pugi::xml_node nextKey = key.next_sibling();
        if (key.type() == pugi::node_element && policy::NameEquals(key.name(), u"key")) {
          keyPath.clear();
          if (pugi::xml_attribute name = key.attribute("name"); !name) {
            Logger->LogMsg(loglevel::kError, u"ParseRegData: No name attribute.");
            result = false;
          } else {
            KernelKeyPath(name, keyPath);
          }
          bool hasValues = false;
          for (pugi::xml_node value : key.children()) {
            if (value.type() != pugi::node_element || !policy::NameEquals(value.name(), u"value")) continue;
            hasValues = true;
            if (pugi::xml_attribute valueAttribute = value.attribute("name"); !valueAttribute) {
              Logger->LogMsg(loglevel::kError, u"ParseRegData: No name attribute for value.");
              result = false;
            } else if (result) {
              policy::TextInto(valueAttribute, valueName);
              RegistryList.Append(keyPath, valueName);
            }
          }
          if (result && !hasValues && !ExcludedLegacyVendorKey(keyPath)) RegistryList.Append(keyPath, {});
        }
        root.remove_child(key);
        key = nextKey;
      }
      break;
    }
  }
  Logger->LogMsg(loglevel::kTrace, u"Exit ParseRegData");
  return result;
}
