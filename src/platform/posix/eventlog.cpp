/*
 * Emulates the Windows event log by appending one JSON object per line to a file of the current
 * machine. RegisterEventSourceW wraps a source name and that file in a handle object. ReportEventW
 * builds a line from its arguments and appends it to the file the handle remembers. AppendEvent
 * writes the same line format with category 0, and EventsFrom reads back the inserts of one
 * source's lines in file order. OutputDebugStringW appends its raw text to the machine's debug
 * output file instead.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/iso_time.h"
#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/event_log.h"
#include "platform/posix/host_error.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Handle object found by LookupHandleAs. Reports go to the log path captured here, even if the
// machine's log changes later.
class EventSource final : public posix::KernelObject {
 public:
  EventSource(WString name, fs::path logFile) : name_(std::move(name)), logFile_(std::move(logFile)) {}
  const WString& Name() const { return name_; }
  const fs::path& LogFile() const { return logFile_; }

 private:
  WString name_;
  fs::path logFile_;  // the machine's log as it was when the source was registered
};

// Appends with one write to a file opened for appending, so that lines from several threads
// or processes never interleave. Returns 0 or the Win32 error. Owner-only, as the rest of the
// machine folder. A symbolic link at the file's place is refused (ERROR_ACCESS_DENIED), never
// followed: a link planted in the machine folder must not send the lines into another file.
DWORD Append(const fs::path& file, const std::string& text) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec; the 0600 mode applies only
  // when this call creates the file.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return posix::Win32ErrorFromErrno(errno);
  std::size_t done = 0;
  DWORD result = ERROR_SUCCESS;
  // A short write resumes from where it stopped, and EINTR retries the same write; any other
  // failure ends the loop with its mapped error.
  while (done < text.size()) {
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      result = posix::Win32ErrorFromErrno(errno);
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
  return result;
}

// ordered_json keeps the keys in the order written. The -1 indent gives one compact line, so a
// newline inside an insert is escaped and cannot split the record. The replace handler puts U+FFFD
// for invalid UTF-8 instead of throwing.
std::string EventLine(WStringView source, WORD type, WORD category, DWORD eventId, nlohmann::ordered_json inserts) {
  nlohmann::ordered_json record = {
      {"time", IsoTime(std::chrono::system_clock::now())}, {"source", ToUtf8(source)}, {"type", type},
      {"category", category}, {"id", eventId},     {"strings", std::move(inserts)},
  };
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

namespace posix {

// True only when the whole line was appended.
bool AppendEvent(const fs::path& logFile, WStringView source, WORD type, DWORD id, const std::vector<WString>& strings) {
  nlohmann::ordered_json inserts = nlohmann::ordered_json::array();
  for (const WString& text : strings) inserts.push_back(ToUtf8(text));
  return Append(logFile, EventLine(source, type, 0, id, std::move(inserts))) == ERROR_SUCCESS;
}

// A missing or unreadable file leaves the stream failed, which yields an empty result.
std::vector<std::vector<WString>> EventsFrom(const fs::path& logFile, WStringView source) {
  std::vector<std::vector<WString>> events;
  std::ifstream in(logFile, std::ios::binary);
  const std::string wanted = ToUtf8(source);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a malformed line parses to a discarded value that is not an object, so
    // the check below skips it.
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object() || record.value("source", std::string()) != wanted) continue;
    auto strings = record.find("strings");
    if (strings == record.end() || !strings->is_array()) continue;
    std::vector<WString> texts;
    // Inserts that are not strings come back as empty texts, keeping each position.
    for (const auto& text : *strings) texts.push_back(text.is_string() ? FromUtf8(text.get<std::string>()) : WString());
    events.push_back(std::move(texts));
  }
  return events;
}

}  // namespace posix

HANDLE RegisterEventSourceW(const WCHAR* serverName, const WCHAR* sourceName) {
  if (auto e = faults::Take("RegisterEventSourceW", sourceName != nullptr ? WStringView(sourceName) : WStringView())) {
    SetLastError(*e);
    return nullptr;
  }
  // Only the local machine's log is emulated.
  if (sourceName == nullptr || *sourceName == 0 || (serverName != nullptr && *serverName != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // With no current machine there is no log file to write.
  auto machine = posix::CurrentMachine();
  if (machine == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // The handle owns the source until DeregisterEventSource releases it.
  return posix::RegisterHandle(std::make_unique<EventSource>(sourceName, machine->EventLogFile()));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* /*userSid*/, WORD numStrings,
                  DWORD /*dataSize*/, const WCHAR** strings, void* /*rawData*/) {
  if (auto e = faults::Take("ReportEventW")) {
    SetLastError(*e);
    return FALSE;
  }
  // Null for any handle that is not an event source, so handles of other kinds are refused as
  // invalid.
  auto* source = posix::LookupHandleAs<EventSource>(eventLog);
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (numStrings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  nlohmann::ordered_json inserts = nlohmann::ordered_json::array();
  for (WORD i = 0; i < numStrings; ++i) {
    // A null entry inside the array is logged as an empty insert rather than refused.
    inserts.push_back(strings[i] != nullptr ? ToUtf8(strings[i]) : std::string());
  }
  std::string line = EventLine(source->Name(), type, category, eventId, std::move(inserts));
  // Append's error becomes the last error; a symbolic link at the log's place, for example, gives
  // ERROR_ACCESS_DENIED.
  if (DWORD error = Append(source->LogFile(), line); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (auto e = faults::Take("DeregisterEventSource")) {
    SetLastError(*e);
    return FALSE;
  }
  // The type is checked first so that releasing cannot close a handle of another kind.
  if (posix::LookupHandleAs<EventSource>(eventLog) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return posix::ReleaseHandle(eventLog) ? TRUE : FALSE;
}

void OutputDebugStringW(const WCHAR* text) {
  if (auto e = faults::Take("OutputDebugStringW", text != nullptr ? WStringView(text) : WStringView())) {
    SetLastError(*e);
    return;
  }
  if (text == nullptr || *text == 0) return;
  // With no machine there is no debugger to listen, and the text goes nowhere, as on Windows.
  auto machine = posix::CurrentMachine();
  if (machine == nullptr) return;
  // The text is written as given, with no line break added, and a failed append is not reported.
  Append(machine->DebugOutputFile(), ToUtf8(text));
}

}  // namespace platform
