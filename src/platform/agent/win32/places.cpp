#include "platform/agent/places.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/agent/log_file.h"
#include "windows_api.h"

namespace platform::agent {

std::optional<Places> CurrentPlaces() {
  wchar_t common[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common))) {
    return std::nullopt;
  }
  const std::filesystem::path data = std::filesystem::path(common) / L"Quorvex" / L"QVAgent";
  return Places{.identity = MachineIdentity(), .data = data, .logs = data / L"logs", .policies = data / L"policies"};
}

const char* MachineIdentity() { return "local"; }

bool SelectMachine(const std::string& folder) { return folder.empty(); }

std::optional<Places> OpenMachine(const std::string& folder, std::string* reason) {
  if (!folder.empty()) {
    *reason = "--machine names an emulated machine; on Windows the tool works on the machine it runs on";
    return std::nullopt;
  }
  auto places = CurrentPlaces();
  if (!places) *reason = "the common application data folder cannot be found";
  return places;
}

std::string DeviceServedAt(const char16_t* shortName) {
  std::string name = "\\\\.\\";
  for (const char16_t* c = shortName; *c != u'\0'; ++c) name += static_cast<char>(*c);
  return name;
}

bool DeviceAnswers(const char16_t* shortName, std::chrono::milliseconds) {
  const std::wstring path = L"\\\\.\\" + std::wstring(win32::Wide(shortName));
  const HANDLE device = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(device);
  return true;
}

int OpenLogForAppend(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

namespace {

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (file == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(file, &information)) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
}

}  // namespace

bool IsOpenFileAt(int fd, const std::filesystem::path& path) {
  const auto open = IdentityOf(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  const HANDLE atPath = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const auto there = IdentityOf(atPath);
  if (atPath != INVALID_HANDLE_VALUE) ::CloseHandle(atPath);
  return open && there && *open == *there;
}

}  // namespace platform::agent
