// The system event log and the debugger output.
#pragma once
#include "platform/types.h"

namespace platform {

constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

HANDLE RegisterEventSourceW(const WCHAR* serverName, const WCHAR* sourceName);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, const WCHAR** strings, void* rawData);
BOOL DeregisterEventSource(HANDLE eventLog);

void OutputDebugStringW(const WCHAR* text);

}  // namespace platform
