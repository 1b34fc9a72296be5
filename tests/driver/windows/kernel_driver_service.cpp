#include "kernel_driver_service.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <chrono>
#include <thread>

#include "driver/ovxd_contract.h"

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

std::string DeviceSecurityText() {
  HANDLE device = CreateFileW(L"\\\\.\\OVXD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return "CreateFileW failed with " + std::to_string(GetLastError());
  // Aligned as a security descriptor must be.
  alignas(8) BYTE descriptor[1024];
  DWORD returned = 0;
  const BOOL read =
      DeviceIoControl(device, OVXD_QUERY_SECURITY, nullptr, 0, descriptor, sizeof descriptor, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(device);
  if (!read) return "the security query failed with " + std::to_string(error);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "ConvertSecurityDescriptorToStringSecurityDescriptorW failed with " + std::to_string(GetLastError());
  }
  std::string result;
  for (const wchar_t* c = text; *c != L'\0'; ++c) result.push_back(static_cast<char>(*c));
  LocalFree(text);
  return result;
}

}  // namespace ovx::testing
