// Registry policy: the document's key and value elements become RegistryList entries in the
// kernel's key form.
#include <array>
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

// While the legacy vendor's update agent is installed, its keys must stay writable for it.
constexpr const char16_t* kUpdateServerKey = u"Software\\Halvorn\\Update Server";
constexpr const char16_t* kUpdateServerKey32 = u"Software\\wow6432node\\Halvorn\\Update Server";

// Every hive name starts with "HKEY_", no two can overlap, and no kernel root contains that
// prefix or can make it with the text around it. So the first occurrence of each hive name is
// the same before and after any other is replaced, and one pass from left to right, replacing
// each hive name where it first occurs, maps the path in place.
constexpr WStringView kHivePrefix = u"HKEY_";

void MapHive(WString& keyPath) {
  std::array<bool, HiveMap.size()> mapped{};
  std::size_t at = keyPath.find(kHivePrefix);
  while (at != WString::npos) {
    std::size_t next = at + kHivePrefix.size();
    for (std::size_t row = 0; row < HiveMap.size(); ++row) {
      if (!mapped[row] && WStringView(keyPath).substr(at).starts_with(HiveMap[row].hive)) {
        mapped[row] = true;
        keyPath.replace(at, HiveMap[row].hive.size(), HiveMap[row].kernelRoot);
        next = at + HiveMap[row].kernelRoot.size();
        break;
      }
    }
    at = keyPath.find(kHivePrefix, next);
  }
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

// Removes `child` and everything below it without a step per level: the parser frees a subtree
// by recursion, so the deepest node is taken first, then each parent once it has become a leaf.
// A document nested a million levels deep is removed in a loop like any other.
void RemoveSubtree(pugi::xml_node parent, pugi::xml_node child) {
  pugi::xml_node node = child;
  for (;;) {
    while (pugi::xml_node first = node.first_child()) node = first;
    if (node == child) break;
    pugi::xml_node above = node.parent();
    above.remove_child(node);
    node = above;
  }
  parent.remove_child(child);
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
            policy::TextInto(name, keyPath);
            MapHive(keyPath);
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
        RemoveSubtree(root, key);
        key = nextKey;
      }
      break;
    }
  }
  Logger->LogMsg(loglevel::kTrace, u"Exit ParseRegData");
  return result;
}
