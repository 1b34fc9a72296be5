// File and directory policy: the document's file and directory elements become FileList and
// DirectoryList entries in device form.
#include <algorithm>
#include <array>

#include <pugixml.hpp>

#include "module/hardening.h"
#include "module/policy_document.h"
#include "config/path_variables.h"
#include "platform/crt.h"
#include "platform/dosdevice.h"
#include "platform/filesearch.h"

namespace {

constexpr std::size_t kDriveCapacity = 32;
constexpr std::size_t kDirCapacity = 512;
constexpr std::size_t kNameCapacity = 256;
constexpr std::size_t kExtCapacity = 32;
constexpr platform::DWORD kDeviceCapacity = 1024;

// Only the first doubled backslash is reduced; later ones stay as written.
void ReduceFirstDoubleBackslash(WString& text) {
  std::size_t at = text.find(u"\\\\");
  if (at != WString::npos) text.erase(at, 1);
}

WString FoundName(const platform::WIN32_FIND_DATAW& item) {
  const platform::WCHAR* begin = item.cFileName;
  const platform::WCHAR* end = std::find(begin, begin + platform::MAX_PATH, u'\0');
  return WString(begin, end);
}

}  // namespace

std::optional<WString> ToDevicePath(const WString& path, const WString& systemDrive) {
  std::array<platform::WCHAR, kDriveCapacity> drive{};
  std::array<platform::WCHAR, kDirCapacity> dir{};
  std::array<platform::WCHAR, kNameCapacity> name{};
  std::array<platform::WCHAR, kExtCapacity> ext{};
  if (platform::_wsplitpath_s(path.c_str(), drive.data(), drive.size(), dir.data(), dir.size(), name.data(),
                              name.size(), ext.data(), ext.size()) != 0) {
    return std::nullopt;
  }
  WString driveName = drive[0] == u'\0' ? systemDrive : WString(drive.data());

  std::array<platform::WCHAR, kDeviceCapacity> devices{};
  if (platform::QueryDosDeviceW(driveName.c_str(), devices.data(), kDeviceCapacity) == 0) return std::nullopt;
  // Several names come back NUL-separated; the first is the volume's own.
  const WStringView device(devices.data());
  if (device.empty()) return std::nullopt;
  // Sized once: the entry keeps this string, and a string grown piece by piece would carry
  // up to twice the room it needs into every entry of the list.
  const WStringView parts[] = {device, WStringView(dir.data()), WStringView(name.data()), WStringView(ext.data())};
  std::size_t length = 0;
  for (WStringView part : parts) length += part.size();
  WString result;
  result.reserve(length);
  for (WStringView part : parts) result.append(part);
  return result;
}

bool Hardening::ParseData(EventData* record) {
  Logger->LogMsg(loglevel::kTrace, u"Enter ParseData");
  bool result = true;
  pugi::xml_document document;
  switch (policy::LoadDocument(record, document, *Logger, u"ParseData")) {
    case policy::LoadResult::Empty:
      break;
    case policy::LoadResult::Malformed:
      result = false;
      break;
    case policy::LoadResult::Loaded:
      for (pugi::xml_node child : document.first_child().children()) {
        if (child.type() != pugi::node_element) continue;
        if (policy::NameEquals(child.name(), u"file")) {
          HandleFileElement(child);
        } else if (policy::NameEquals(child.name(), u"directory")) {
          HandleDirectoryElement(child);
        }
      }
      break;
  }
  Logger->LogMsg(loglevel::kTrace, u"Exit ParseData");
  return result;
}

bool Hardening::HandleFileElement(const pugi::xml_node& element) {
  Logger->LogMsg(loglevel::kTrace, u"Enter HandleFileElement");
  bool result = false;
  if (!element) {
    Logger->LogMsg(loglevel::kError, u"Invalid File Hardening Element HandleFileElement");
  } else if (pugi::xml_attribute fileName = element.attribute("filename"); !fileName) {
    Logger->LogMsg(loglevel::kError, u"HandleFileElement: No FileName attribute.");
  } else {
    result = AddFile(ExpandPathVariables(policy::Text(fileName).c_str()));
  }
  Logger->LogMsg(loglevel::kTrace, u"Exit HandleFileElement");
  return result;
}

bool Hardening::HandleDirectoryElement(const pugi::xml_node& element) {
  Logger->LogMsg(loglevel::kTrace, u"Enter HandleDirectoryElement");
  bool result = false;
  pugi::xml_attribute path = element ? element.attribute("path") : pugi::xml_attribute();
  if (!element) {
    Logger->LogMsg(loglevel::kError, u"Invalid HandleDirectoryElement");
  } else if (!path) {
    Logger->LogMsg(loglevel::kError, u"HandleDirectoryElement: Missing Path attribute.");
  } else if (pugi::xml_attribute pattern = element.attribute("pattern"); !pattern) {
    WString directory = ExpandPathVariables(policy::Text(path).c_str());
    Logger->LogMsg(loglevel::kNormal, u"HandleDirectoryElement: Hardened whole directory and subdirectories");
    result = AddDirectory(directory);
  } else {
    WString directory = ExpandPathVariables(policy::Text(path).c_str());
    WString search = directory + u"\\" + policy::Text(pattern);
    ReduceFirstDoubleBackslash(search);
    // Matches live in the folder that was searched, which a pattern such as sub\*.exe moves
    // below the element's directory.
    WString folder = search.substr(0, search.find_last_of(u"\\/") + 1);

    platform::WIN32_FIND_DATAW item{};
    platform::UniqueFind find(platform::FindFirstFileW(search.c_str(), &item));
    if (!find) {
      Logger->LogMsg(loglevel::kError, u"Harden Directory search: %s received invalid handle", search.c_str());
    } else {
      do {
        if ((item.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        AddFile(folder + FoundName(item));
      } while (platform::FindNextFileW(find.get(), &item) != platform::FALSE);
    }
    result = true;
  }
  Logger->LogMsg(loglevel::kTrace, u"Exit HandleDirectoryElement");
  return result;
}

bool Hardening::AddFile(const WString& path) {
  std::optional<WString> device = ToDevicePath(path, Configuration.GetSystemDrive());
  if (!device) {
    Logger->LogMsg(loglevel::kError, u"AddFile: Cannot convert path to device form: %ws", path.c_str());
    return false;
  }
  FileList.push_back(FileEntry{FileEntry::kDefaultFlags, std::move(*device)});
  return true;
}

bool Hardening::AddDirectory(const WString& path) {
  std::optional<WString> device = ToDevicePath(path, Configuration.GetSystemDrive());
  if (!device) {
    Logger->LogMsg(loglevel::kError, u"AddDirectory: Cannot convert path to device form: %ws", path.c_str());
    return false;
  }
  DirectoryList.push_back(FileEntry{FileEntry::kDefaultFlags, std::move(*device)});
  return true;
}
