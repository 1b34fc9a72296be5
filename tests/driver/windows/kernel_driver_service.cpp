#include "kernel_driver_service.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace ovx::testing {
namespace {

constexpr wchar_t kService[] = L"ovx";
constexpr wchar_t kParameters[] = L"System\\CurrentControlSet\\Services\\ovx\\Parameters";

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};

// The device opens (true) or is absent (false); readiness is the device, not the service state.
bool DeviceOpens() {
  HANDLE device = CreateFileW(L"\\\\.\\OVXD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  CloseHandle(device);
  return true;
}

template <typename Done>
bool WaitFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WriteMultiString(HKEY key, const wchar_t* name, const std::vector<std::string>& texts) {
  std::wstring data;
  for (const auto& text : texts) {
    data.append(text.begin(), text.end());
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                 static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

}  // namespace

bool StartKernelDriver(const KernelDriverSettings& settings, std::string* why) {
  StopKernelDriver();
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    *why = "cannot write the service's Parameters";
    return false;
  }
  WriteMultiString(key, L"Refuse", settings.refuse);
  WriteMultiString(key, L"RefuseAlways", settings.refuseAlways);
  RegCloseKey(key);

  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  ServiceHandle service{manager.handle ? OpenServiceW(manager.handle, kService, SERVICE_START | SERVICE_QUERY_STATUS)
                                       : nullptr};
  if (service.handle == nullptr) {
    *why = "the service ovx is not installed (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  if (!StartServiceW(service.handle, 0, nullptr)) {
    *why = "the driver did not load (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  if (!WaitFor(DeviceOpens)) {
    *why = "the driver loaded but \\\\.\\OVXD does not open";
    return false;
  }
  return true;
}

void StopKernelDriver() {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  ServiceHandle service{manager.handle ? OpenServiceW(manager.handle, kService, SERVICE_STOP | SERVICE_QUERY_STATUS)
                                       : nullptr};
  if (service.handle == nullptr) return;
  SERVICE_STATUS status{};
  ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
  WaitFor([&] { return QueryServiceStatus(service.handle, &status) && status.dwCurrentState == SERVICE_STOPPED; });
  WaitFor([] { return !DeviceOpens(); });
}

}  // namespace ovx::testing
