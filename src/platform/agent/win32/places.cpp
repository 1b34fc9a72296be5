#include "platform/agent/places.h"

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

}  // namespace platform::agent
