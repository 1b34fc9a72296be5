#include "platform/registry.h"

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {
namespace {

::HKEY Native(HKEY key) { return reinterpret_cast<::HKEY>(key); }

WStringView NameOf(const WCHAR* name) { return name != nullptr ? WStringView(name) : WStringView(); }

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM desired, HKEY* result) {
  // A failed open leaves a null key behind, as Windows' own failures do.
  if (result != nullptr) *result = nullptr;
  if (auto e = faults::Take("RegOpenKeyExW", NameOf(subKey))) return static_cast<LSTATUS>(*e);
  return ::RegOpenKeyExW(Native(key), win32::Wide(subKey), options, desired, reinterpret_cast<::HKEY*>(result));
}

LSTATUS RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
  if (auto e = faults::Take("RegQueryValueExW", NameOf(valueName))) return static_cast<LSTATUS>(*e);
  // Windows' DWORD is an unsigned long, the platform's a 32-bit unsigned int: the same size,
  // another type, so the sizes travel through Windows' own.
  ::DWORD nativeType = 0;
  ::DWORD nativeSize = dataSize != nullptr ? *dataSize : 0;
  LSTATUS status = ::RegQueryValueExW(Native(key), win32::Wide(valueName), reinterpret_cast<LPDWORD>(reserved),
                                      type != nullptr ? &nativeType : nullptr, data,
                                      dataSize != nullptr ? &nativeSize : nullptr);
  if (type != nullptr) *type = nativeType;
  if (dataSize != nullptr) *dataSize = nativeSize;
  return status;
}

LSTATUS RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  if (auto e = faults::Take("RegSetValueExW", NameOf(valueName))) return static_cast<LSTATUS>(*e);
  return ::RegSetValueExW(Native(key), win32::Wide(valueName), reserved, type, data, dataSize);
}

LSTATUS RegDeleteValueW(HKEY key, const WCHAR* valueName) {
  if (auto e = faults::Take("RegDeleteValueW", NameOf(valueName))) return static_cast<LSTATUS>(*e);
  return ::RegDeleteValueW(Native(key), win32::Wide(valueName));
}

LSTATUS RegCloseKey(HKEY key) {
  if (auto e = faults::Take("RegCloseKey")) return static_cast<LSTATUS>(*e);
  return ::RegCloseKey(Native(key));
}

}  // namespace platform
