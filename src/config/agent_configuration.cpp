#include "config/agent_configuration.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <pugixml.hpp>

#include "platform/agent_keys.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using platform::BYTE;
using platform::DWORD;
using platform::HKEY;
using platform::LSTATUS;
using platform::WCHAR;

// Reached through the 32-bit view's path: the key is opened without a view flag.
constexpr const WCHAR* kLegacyUpdateAgentKey = u"Software\\Wow6432Node\\Halvorn\\Update Agent";

constexpr std::size_t kValueBufferChars = 1024;
// One character short of the buffer, so that the buffer always ends in NUL.
constexpr DWORD kValueCapacityBytes = (kValueBufferChars - 1) * sizeof(WCHAR);
constexpr std::size_t kSystemDriveChars = 64;
constexpr std::size_t kMaxPathChars = 260;
constexpr std::size_t kModulePathChars = 256;

// Registry string reads never fail outward: anything but a well-formed string gives empty text.
WString QueryKeyString(HKEY key, const WCHAR* valueName) {
  WCHAR buffer[kValueBufferChars] = {};
  DWORD type = platform::REG_NONE;
  DWORD size = kValueCapacityBytes;
  LSTATUS status = platform::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (status != platform::ERROR_SUCCESS) return WString();
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return WString();
  if (size == 0) return WString();
  // A string stored without its terminator, or cut in the middle of a character, is refused.
  if (size % sizeof(WCHAR) != 0 || buffer[size / sizeof(WCHAR) - 1] != u'\0') return WString();
  return WString(buffer);
}

platform::UniqueKey OpenMachineKey(const WCHAR* keyPath) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, keyPath, 0, platform::KEY_ALL_ACCESS, &key) !=
      platform::ERROR_SUCCESS) {
    return platform::UniqueKey();
  }
  return platform::UniqueKey(key);
}

WString ReadKeyString(const WCHAR* keyPath, const WCHAR* valueName) {
  platform::UniqueKey key = OpenMachineKey(keyPath);
  return key ? QueryKeyString(key.get(), valueName) : WString();
}

struct TextPosition {
  int line = 0;
  int column = 0;
};

// The place where pugixml stopped, as a line and a column that both count from 1. pugixml's
// offset counts the UTF-8 units of its own converted copy of the text, so the file is read
// again from its start and each character weighs its UTF-8 length on the way to the offset.
// A column counts the file's characters after the last line feed. Zeros when the stream
// cannot be read again.
TextPosition ErrorPosition(std::wistream& stream, std::ptrdiff_t offset) {
  if (offset <= 0) return {1, 1};
  stream.clear();
  if (!stream.seekg(0)) return {};
  long long line = 1;
  long long column = 1;
  std::ptrdiff_t walked = 0;
  for (std::istreambuf_iterator<wchar_t> it(stream), end; it != end && walked < offset; ++it) {
    auto code = static_cast<std::uint32_t>(*it);
    walked += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (code == u'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  constexpr long long kMax = std::numeric_limits<int>::max();
  return {static_cast<int>(std::min(line, kMax)), static_cast<int>(std::min(column, kMax))};
}

// Stored with its terminator, as readers of the key expect.
void SetString(HKEY key, const WCHAR* name, const WCHAR* data, std::size_t length) {
  platform::RegSetValueExW(key, name, 0, platform::REG_SZ, reinterpret_cast<const BYTE*>(data),
                           static_cast<DWORD>((length + 1) * sizeof(WCHAR)));
}

void SetString(HKEY key, const WCHAR* name, const WString& data) { SetString(key, name, data.c_str(), data.size()); }

void SetOrDeleteString(HKEY key, const WCHAR* name, const WString& data) {
  if (data.empty()) {
    platform::RegDeleteValueW(key, name);
  } else {
    SetString(key, name, data);
  }
}

}  // namespace

AgentConfiguration::AgentConfiguration() : serverAddress(u"localhost"), serverPort(u"80") {
  WCHAR folder[kMaxPathChars] = {};
  // A failure leaves the buffer empty, and the folders then start at the root of no drive.
  platform::SHGetFolderPathW(nullptr, platform::CSIDL_COMMON_APPDATA, nullptr, platform::SHGFP_TYPE_CURRENT, folder);
  commonAppDataFolder = folder;
  agentDataFolder = commonAppDataFolder;

  // The three identity values through one opening of the agent key: each read as
  // ReadAgentValue reads it, without opening the key again for each.
  if (platform::UniqueKey agentKey = OpenMachineKey(kAgentKey)) {
    oemName = QueryKeyString(agentKey.get(), u"OEMName");
    agentName = QueryKeyString(agentKey.get(), u"AgentName");
    version = QueryKeyString(agentKey.get(), u"Version");
  }

  agentDataFolder += u'\\';
  agentDataFolder += oemName.empty() ? WStringView(u"Quorvex") : WStringView(oemName);
  agentDataFolder += u'\\';
  agentDataFolder += agentName.empty() ? WStringView(u"QVAgent") : WStringView(agentName);

  cacheFolder = agentDataFolder + u"\\data\\cache";
  persistFolder = agentDataFolder + u"\\data\\persist";
  configFilePath = persistFolder + u"\\OVXConfig.xml";

  ReadConfigFile();
  PublishSettings();
}

AgentConfiguration::~AgentConfiguration() = default;

WString AgentConfiguration::GetAgentPath() { return ReadAgentValue(u"Path"); }

WString AgentConfiguration::GetXULPath() { return ReadAgentValue(u"XULPath"); }

WString AgentConfiguration::GetPatchAgentPath() {
  if (patchAgentPath.empty()) patchAgentPath = ReadKeyString(kLegacyUpdateAgentKey, u"Path");
  return patchAgentPath;
}

WString AgentConfiguration::GetPersistPath() { return persistFolder; }

WString AgentConfiguration::GetProxyAddress() { return proxyAddress; }

WString AgentConfiguration::GetProxyPort() { return proxyPort; }

WString AgentConfiguration::GetProxyUserName() { return proxyUserName; }

WString AgentConfiguration::GetSystemDrive() {
  WCHAR buffer[kSystemDriveChars] = {};
  DWORD length = platform::GetEnvironmentVariableW(u"SystemDrive", buffer, kSystemDriveChars);
  // 0: missing or empty. A value too long for the buffer reports the size it needs and leaves
  // the buffer undefined; such a value is no drive, so it gets the same answer as a missing one.
  if (length == 0 || length >= kSystemDriveChars) return u"c:";
  return WString(buffer, length);
}

WString AgentConfiguration::ReadAgentValue(const char16_t* name) { return ReadKeyString(kAgentKey, name); }

namespace {

// Far above any real configuration: a larger file is refused as a failed load before it is read
// into memory.
constexpr std::uint64_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// What one parse of the configuration file gave: either the line that reports its failure, or
// the settings it holds (each attribute only when present), or neither when the document has no
// server element.
struct ConfigFileReading {
  std::string errorLine;
  bool hasServer = false;
  std::optional<WString> serverAddress;
  std::optional<WString> serverPort;
  std::optional<WString> securePort;
  bool useSsl = true;
  bool hasProxy = false;
  std::optional<WString> proxyAddress;
  std::optional<WString> proxyPort;
  std::optional<WString> proxyUserName;
  std::optional<WString> proxyPassword;
};

std::optional<WString> Attribute(const pugi::xml_node& element, const char* name) {
  if (pugi::xml_attribute attribute = element.attribute(name)) return platform::FromUtf8(attribute.value());
  return std::nullopt;
}

std::string ErrorLine(const char* description, TextPosition position) {
  char line[256];
  std::snprintf(line, sizeof line, "Error in XML file. Error is %s row %d and col %d\n", description, position.line,
                position.column);
  return line;
}

// A failed load for a file too large to parse, reported as the parser reports running out of memory.
std::string TooLargeLine() {
  pugi::xml_parse_result result;
  result.status = pugi::status_out_of_memory;
  return ErrorLine(result.description(), TextPosition{1, 1});
}

// What pugixml's load from a wide stream does, without its seeks to learn the size: the
// characters from here to the end, parsed as wchar_t text. A stream that has already failed
// goes to pugixml as it is, which reports it. More than the bound fails as out of memory.
pugi::xml_parse_result LoadWideStream(pugi::xml_document& document, std::wistream& stream) {
  if (!stream.good()) return document.load(stream, pugi::parse_default);
  std::wstring text;
  constexpr std::size_t kPiece = 4096;
  for (std::size_t got = kPiece; got == kPiece;) {
    const std::size_t start = text.size();
    text.resize(start + kPiece);
    stream.read(text.data() + start, static_cast<std::streamsize>(kPiece));
    got = static_cast<std::size_t>(stream.gcount());
    text.resize(start + got);
    // Each byte of the file is one character.
    if (text.size() > kMaxConfigFileBytes) {
      pugi::xml_parse_result tooLarge;
      tooLarge.status = pugi::status_out_of_memory;
      return tooLarge;
    }
  }
  if (stream.bad()) return document.load(stream, pugi::parse_default);
  return document.load_buffer(text.data(), text.size() * sizeof(wchar_t), pugi::parse_default, pugi::encoding_wchar);
}

ConfigFileReading ReadSettings(std::wistream& stream) {
  ConfigFileReading reading;
  pugi::xml_document document;
  pugi::xml_parse_result result = LoadWideStream(document, stream);
  if (!result) {
    reading.errorLine = ErrorLine(result.description(), ErrorPosition(stream, result.offset));
    return reading;
  }
  pugi::xml_node server = document.first_element_by_path("configuration/server", '/');
  if (!server) return reading;
  reading.hasServer = true;
  reading.serverAddress = Attribute(server, "address");
  reading.serverPort = Attribute(server, "port");
  reading.securePort = Attribute(server, "secureport");
  if (pugi::xml_attribute ssl = server.attribute("usesssl")) {
    if (boost::algorithm::iequals(ssl.value(), "false", std::locale::classic())) reading.useSsl = false;
  }
  if (pugi::xml_node proxy = server.child("proxy")) {
    reading.hasProxy = true;
    reading.proxyAddress = Attribute(proxy, "address");
    reading.proxyPort = Attribute(proxy, "port");
    reading.proxyUserName = Attribute(proxy, "username");
    reading.proxyPassword = Attribute(proxy, "password");
  }
  return reading;
}

void Take(const std::optional<WString>& attribute, WString& field) {
  if (attribute) field = *attribute;
}

// Present attributes overwrite the field, empty text included; missing ones leave it alone.
bool TakeReading(AgentConfiguration& configuration, const ConfigFileReading& reading) {
  if (!reading.errorLine.empty()) {
    std::fputs(reading.errorLine.c_str(), stdout);
    std::fflush(stdout);
    return true;
  }
  if (!reading.hasServer) return true;
  Take(reading.serverAddress, configuration.serverAddress);
  Take(reading.serverPort, configuration.serverPort);
  Take(reading.securePort, configuration.securePort);
  configuration.useSsl = reading.useSsl;
  if (reading.hasProxy) {
    Take(reading.proxyAddress, configuration.proxyAddress);
    Take(reading.proxyPort, configuration.proxyPort);
    Take(reading.proxyUserName, configuration.proxyUserName);
    Take(reading.proxyPassword, configuration.proxyPassword);
  }
  return false;
}

// 100-nanosecond steps since 1601-01-01, as file times count.
std::int64_t Ticks(const platform::FILETIME& time) {
  return static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
}

std::int64_t TicksNow() {
  using Ticks100ns = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  constexpr std::chrono::seconds kFrom1601To1970{11644473600LL};
  // To 100 ns steps before the epochs are joined: in nanoseconds the sum would not fit.
  return (std::chrono::duration_cast<Ticks100ns>(std::chrono::system_clock::now().time_since_epoch()) +
          Ticks100ns(kFrom1601To1970))
      .count();
}

// A file's times move in steps of the file system's clock (up to two seconds on FAT): a file
// written again within the step it was read in, at the same size, looks unchanged. Only a file
// last written at least this long before the read is taken to be unchanged while its
// description stays the same; a younger one is read again at every load. (A file put in its
// place instead has its own creation time.)
constexpr std::int64_t kSettledTicks = 2 * 10000000LL + 10000000LL / 2;

// What says that the configuration file is still the one read: its path, and what the system
// says of it.
struct ConfigFileStamp {
  WString path;
  platform::DWORD attributes = 0;
  std::int64_t created = 0;
  std::int64_t written = 0;
  std::uint64_t size = 0;
  bool operator==(const ConfigFileStamp&) const = default;
};

// The last settled reading, shared by every load in the process (the module's own and one per
// path expansion).
struct KeptReading {
  std::mutex mutex;
  ConfigFileStamp stamp;
  std::shared_ptr<const ConfigFileReading> reading;
};

KeptReading& Kept() {
  static KeptReading kept;
  return kept;
}

}  // namespace

bool AgentConfiguration::ReadConfigFile() {
  const std::int64_t checked = TicksNow();
  platform::WIN32_FILE_ATTRIBUTE_DATA data{};
  std::optional<ConfigFileStamp> stamp;
  if (platform::GetFileAttributesExW(configFilePath.c_str(), platform::GetFileExInfoStandard, &data)) {
    stamp = ConfigFileStamp{configFilePath, data.dwFileAttributes, Ticks(data.ftCreationTime),
                            Ticks(data.ftLastWriteTime), std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow};
    KeptReading& kept = Kept();
    std::shared_ptr<const ConfigFileReading> reading;
    {
      std::lock_guard lock(kept.mutex);
      if (kept.reading && kept.stamp == *stamp) reading = kept.reading;
    }
    if (reading) return TakeReading(*this, *reading);
    if (stamp->size > kMaxConfigFileBytes) {
      ConfigFileReading tooLarge;
      tooLarge.errorLine = TooLargeLine();
      return TakeReading(*this, tooLarge);
    }
  }
  std::wifstream stream;
  // An unopened stream still goes to the parser, which reports it as a read error.
  platform::OpenWideFileStream(stream, configFilePath.c_str());
  auto reading = std::make_shared<const ConfigFileReading>(ReadSettings(stream));
  if (stamp && checked - stamp->written >= kSettledTicks) {
    KeptReading& kept = Kept();
    std::lock_guard lock(kept.mutex);
    kept.stamp = std::move(*stamp);
    kept.reading = reading;
  }
  return TakeReading(*this, *reading);
}

bool AgentConfiguration::ReadConfigStream(std::wistream& stream) { return TakeReading(*this, ReadSettings(stream)); }

LSTATUS AgentConfiguration::PublishSettings() {
  HKEY key = nullptr;
  LSTATUS status =
      platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kAgentConfigKey, 0, platform::KEY_ALL_ACCESS, &key);
  if (status != platform::ERROR_SUCCESS) return status;
  platform::UniqueKey keyOwner(key);

  // The proxy password stays in memory: it is never published.
  SetString(key, u"MessagingServerAddress", serverAddress);
  SetString(key, u"MessagingServerPort", serverPort);
  SetOrDeleteString(key, u"MessagingServerProxyAddress", GetProxyAddress());
  SetOrDeleteString(key, u"MessagingServerProxyPort", GetProxyPort());
  SetOrDeleteString(key, u"MessagingServerProxyUserName", GetProxyUserName());
  if (useSsl) {
    SetString(key, u"MessagingServerIsSSL", u"true", 4);
  } else {
    SetString(key, u"MessagingServerIsSSL", u"false", 5);
  }

  // A path too long for the buffer arrives cut and terminated; its last backslash still ends
  // a whole folder name, so the folder published is the deepest complete one of the path.
  WCHAR modulePath[kModulePathChars] = {};
  platform::GetModuleFileNameW(nullptr, modulePath, kModulePathChars);
  WStringView executable(modulePath);
  std::size_t folderLength = executable.rfind(u'\\');
  if (folderLength == WStringView::npos) {
    folderLength = executable.size();
  } else {
    modulePath[folderLength] = u'\0';
  }
  SetString(key, u"OVXExecutePath", modulePath, folderLength);
  return platform::ERROR_SUCCESS;
}
