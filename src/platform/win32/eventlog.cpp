#include "platform/eventlog.h"

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

HANDLE RegisterEventSourceW(const WCHAR* serverName, const WCHAR* sourceName) {
  if (auto e = faults::Take("RegisterEventSourceW", sourceName != nullptr ? WStringView(sourceName) : WStringView())) {
    ::SetLastError(*e);
    return nullptr;
  }
  return ::RegisterEventSourceW(win32::Wide(serverName), win32::Wide(sourceName));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, const WCHAR** strings, void* rawData) {
  if (auto e = faults::Take("ReportEventW")) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::ReportEventW(eventLog, type, category, eventId, static_cast<PSID>(userSid), numStrings, dataSize,
                        reinterpret_cast<LPCWSTR*>(strings), rawData);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (auto e = faults::Take("DeregisterEventSource")) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::DeregisterEventSource(eventLog);
}

void OutputDebugStringW(const WCHAR* text) {
  if (auto e = faults::Take("OutputDebugStringW", text != nullptr ? WStringView(text) : WStringView())) {
    ::SetLastError(*e);
    return;
  }
  ::OutputDebugStringW(win32::Wide(text));
}

}  // namespace platform
