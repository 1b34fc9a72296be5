#include "logging/logger.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <iterator>
#include <optional>

#include "logging/log_format.h"
#include "platform/agent_keys.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/guarded_call.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr char16_t kEventSource[] = u"QVAgent";
constexpr std::size_t kRegistryBufferBytes = 2048;
constexpr std::size_t kSystemTextCapacity = 2048;  // the extra line and the suffix, terminator included

struct LevelName {
  const char16_t* name;
  std::uint8_t level;
};

constexpr LevelName kLevelNames[] = {
    {u"always", loglevel::kAlways},   {u"maximum", loglevel::kMaximum},       {u"critical", loglevel::kCritical},
    {u"error", loglevel::kError},     {u"normal", loglevel::kNormal},         {u"diagnostic", loglevel::kDiagnostic},
    {u"trace", loglevel::kTrace},     {u"all", loglevel::kAll},
};

char16_t ToUpper(char16_t c) {
  // Through a 32-bit value: wint_t is 16 bits wide on Windows, 32 bits elsewhere.
  const std::uint32_t upper = std::towupper(static_cast<std::wint_t>(c));
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

bool EqualIgnoringCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToUpper(a[i]) != ToUpper(b[i])) return false;
  }
  return true;
}

std::uint8_t LevelFromName(WStringView text) {
  for (const auto& entry : kLevelNames) {
    if (EqualIgnoringCase(text, entry.name)) return entry.level;
  }
  return loglevel::kNormal;
}

// A registry value as wide text up to its first NUL; nothing when missing or longer than 2047 bytes.
std::optional<WString> ReadTextValue(platform::HKEY key, const char16_t* valueName) {
  // Zero-filled for each value, so that one value's text never carries over into the next.
  char16_t buffer[kRegistryBufferBytes / sizeof(char16_t)] = {};
  platform::DWORD size = kRegistryBufferBytes - 1;
  if (platform::RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<platform::BYTE*>(buffer),
                                 &size) != platform::ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Data of 2047 bytes leaves no whole terminator in the buffer: the scan stops at its end.
  std::size_t length = 0;
  while (length < std::size(buffer) && buffer[length] != u'\0') ++length;
  return WString(buffer, length);
}

// The system's text for an error code, released with LocalFree; null when there is none.
class SystemText {
 public:
  explicit SystemText(platform::DWORD code) {
    // Inserts are left as written ("%1"): there are no arguments to fill them with.
    platform::FormatMessageW(platform::FORMAT_MESSAGE_ALLOCATE_BUFFER | platform::FORMAT_MESSAGE_FROM_SYSTEM |
                                 platform::FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, platform::LANG_USER_DEFAULT, reinterpret_cast<platform::WCHAR*>(&text_), 0,
                             nullptr);
  }
  ~SystemText() {
    if (text_ != nullptr) platform::LocalFree(text_);
  }
  SystemText(const SystemText&) = delete;
  SystemText& operator=(const SystemText&) = delete;

  const char16_t* Text() const { return text_; }
  // Characters to show: system texts end in a line break, which the log line leaves out.
  int Precision() const {
    if (text_ == nullptr) return -1;
    const std::size_t length = platform::WideLength(text_);
    if (length <= 2) return -1;
    return static_cast<int>(std::min<std::size_t>(length - 2, kSystemTextCapacity));
  }

 private:
  platform::WCHAR* text_ = nullptr;
};

bool Format(char16_t* buffer, std::size_t capacity, std::size_t maxLength, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool ok = logformat::FormatWide(buffer, capacity, maxLength, format, arguments);
  va_end(arguments);
  return ok;
}

struct FormatCall {
  char16_t* buffer;
  const char16_t* format;
  va_list* arguments;
};

bool FormatInto(void* context) {
  const auto& call = *static_cast<FormatCall*>(context);
  return logformat::FormatWide(call.buffer, CLogger::kMessageCapacity, CLogger::kMaxMessageLength, call.format,
                               *call.arguments);
}

// A directive the formatter rejects, or (where the platform can catch one) a fault while
// formatting such as a bad string pointer, gives the exception text.
// Returns whether the message was formatted.
bool FormatMessageText(char16_t (&buffer)[CLogger::kMessageCapacity], const char16_t* exceptionText,
                       const char16_t* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  FormatCall call{buffer, format, &copy};
  const bool formatted = platform::CallGuarded(FormatInto, &call);
  va_end(copy);
  if (!formatted) {
    std::char_traits<char16_t>::copy(buffer, exceptionText, std::char_traits<char16_t>::length(exceptionText) + 1);
  }
  return formatted;
}

// Narrow text in the thread's code page; null when there is none or it cannot be converted.
std::optional<WString> WidenNarrow(const char* text) {
  if (text == nullptr) return std::nullopt;
  const int needed =
      platform::MultiByteToWideChar(platform::CP_THREAD_ACP, platform::MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  WString wide(static_cast<std::size_t>(needed), u'\0');
  const int written = platform::MultiByteToWideChar(platform::CP_THREAD_ACP, platform::MB_ERR_INVALID_CHARS, text,
                                                    -1, wide.data(), needed);
  if (written <= 0) return std::nullopt;
  wide.resize(static_cast<std::size_t>(written) - 1);  // the terminator was counted
  return wide;
}

}  // namespace

CLogger::CLogger(const char16_t* name) : moduleName(name != nullptr ? name : u"") {
  LoadLibraryAndSettings();
  suppressed = WorkOutSuppressed();
}

void CLogger::LoadLibraryAndSettings() {
  libraryHandle = platform::LoadLibraryW(u"quillog");
  if (libraryHandle == nullptr) {
    std::printf("quillog.dll not found.  Logging is disabled.\n");
    std::fflush(stdout);
    disabled = true;
    return;
  }
  auto factory = platform::GetProcAddressAs<GetQuillogInstanceFunction>(libraryHandle, kLogSinkFactoryName);
  if (factory == nullptr) {
    ReportErrorEvent(u"Wrong version of quillog.dll is being used.");
    std::printf("quillog.dll!GetQuillogInstance() not found.  Logging is disabled.\n");
    std::fflush(stdout);
    disabled = true;
    return;
  }
  sink = factory();
  if (sink != nullptr) sink->SetOverrideFlag(false);

  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kAgentKey, 0, platform::KEY_ALL_ACCESS, &key) !=
      platform::ERROR_SUCCESS) {
    return;
  }
  if (auto levelName = ReadTextValue(key, u"LogLevelOverride"); levelName && !levelName->empty()) {
    if (sink != nullptr) {
      sink->SetLevel(LevelFromName(*levelName));
      sink->SetOverrideFlag(true);
    }
  }
  if (auto filter = ReadTextValue(key, u"LogLevelFilter")) moduleFilter = std::move(*filter);
  platform::RegCloseKey(key);
}

CLogger::CLogger(const char16_t* name, NoLibrary) : moduleName(name != nullptr ? name : u"") {
  suppressed = WorkOutSuppressed();
}

CLogger::~CLogger() {
  if (libraryHandle != nullptr) platform::FreeLibrary(libraryHandle);
}

void CLogger::ReportErrorEvent(const char16_t* message) {
  platform::OutputDebugStringW(message);
  platform::OutputDebugStringW(u"\n");
  platform::HANDLE source = platform::RegisterEventSourceW(nullptr, kEventSource);
  if (source == nullptr) {
    std::printf("Could not register the event source.");
    std::fflush(stdout);
    return;
  }
  const platform::WCHAR* strings[] = {message};
  if (!platform::ReportEventW(source, platform::EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) {
    std::printf("Could not report the event.");
    std::fflush(stdout);
  }
  platform::DeregisterEventSource(source);
}

bool CLogger::IsSuppressed() { return suppressed; }

bool CLogger::WorkOutSuppressed() const {
  if (disabled) return true;
  if (moduleFilter.empty()) return false;
  const bool found = moduleFilter.find(moduleName) != WString::npos;
  if (moduleFilter.find(u'!') != WString::npos) return found;  // an exclusion list
  return !found;
}

void CLogger::LogMsgNarrowArg(std::uint8_t level, const char16_t* format, const char* text) {
  if (IsSuppressed()) return;
  const auto wide = WidenNarrow(text);
  LogMsg(level, format, wide ? wide->c_str() : nullptr);
}

void CLogger::LogMsg(std::uint8_t level, const char16_t* format, ...) {
  if (IsSuppressed()) return;
  // Left unfilled: the formatter or the exception text always ends it with a terminator.
  char16_t message[kMessageCapacity];
  va_list arguments;
  va_start(arguments, format);
  FormatMessageText(message, u"Exception in LogMsg", format, arguments);
  va_end(arguments);
  if (sink != nullptr) sink->Write(level, moduleName.c_str(), message);
}

void CLogger::LogEvent(std::uint8_t level, const char16_t* format, ...) {
  if (IsSuppressed()) return;
  // Left unfilled: the formatter or the exception text always ends it with a terminator.
  char16_t message[kMessageCapacity];
  va_list arguments;
  va_start(arguments, format);
  FormatMessageText(message, u"Exception in LogEvent", format, arguments);
  va_end(arguments);
  if (sink != nullptr) sink->Write(level, moduleName.c_str(), message);
}

void CLogger::LogNarrowText(std::uint8_t level, const char16_t* /*unused*/, const char* text) {
  if (IsSuppressed()) return;
  const auto wide = WidenNarrow(text);
  // The library takes NUL-terminated text only: a missing one is shown as formatted messages show it.
  if (sink != nullptr) sink->Write(level, moduleName.c_str(), wide ? wide->c_str() : u"(null)");
}

void CLogger::LogLastError(std::uint8_t level, const char16_t* format, ...) {
  if (IsSuppressed()) return;
  const platform::DWORD code = platform::GetLastError();
  const SystemText systemText(code);

  char16_t line[kSystemTextCapacity] = {};
  Format(line, kSystemTextCapacity, kSystemTextCapacity - 1, u"GetLastError returned: %.*ws", systemText.Precision(),
         systemText.Text());

  char16_t message[kMessageCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  FormatMessageText(message, u"Exception in LogLastError", format, arguments);
  va_end(arguments);

  if (sink != nullptr) {
    sink->Write(level, moduleName.c_str(), message);
    sink->Write(level, moduleName.c_str(), line);
  }
}

void CLogger::LogSystemError(std::uint8_t level, std::uint32_t code, const char16_t* format, ...) {
  if (IsSuppressed()) return;
  const SystemText systemText(code);

  char16_t suffix[kSystemTextCapacity] = {};
  Format(suffix, kSystemTextCapacity, kSystemTextCapacity - 1, u" (System Error (%d): %.*ws)",
         static_cast<std::int32_t>(code), systemText.Precision(), systemText.Text());

  char16_t message[kMessageCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = FormatMessageText(message, u"Exception in LogSystemError", format, arguments);
  va_end(arguments);
  if (formatted) {
    // Appended as text: directives in the system text ("%1") are never read.
    std::size_t length = std::char_traits<char16_t>::length(message);
    for (const char16_t* p = suffix; *p != u'\0' && length < kMaxMessageLength; ++p) message[length++] = *p;
  }
  if (sink != nullptr) sink->Write(level, moduleName.c_str(), message);
}

void CLogger::SetLibraryOption32(std::uint32_t value) {
  if (sink != nullptr) sink->SetLibraryOption32(value);
}

void CLogger::SetLevel(std::uint8_t level) {
  if (sink != nullptr) sink->SetLevel(level);
}

void CLogger::SetOverrideFlag(bool flag) {
  if (sink != nullptr) sink->SetOverrideFlag(flag);
}

void CLogger::SetLibraryOption8(std::uint8_t value) {
  if (sink != nullptr) sink->SetLibraryOption8(value);
}

bool CLogger::GetOverrideFlag() { return sink != nullptr ? sink->GetOverrideFlag() : false; }

std::uint8_t CLogger::GetLevel() { return sink != nullptr ? sink->GetLevel() : 0; }

std::uint32_t CLogger::GetLibraryOption32() { return sink != nullptr ? sink->GetLibraryOption32() : 0; }

std::uint8_t CLogger::GetLibraryOption8() { return sink != nullptr ? sink->GetLibraryOption8() : 0; }

WString CLogger::GetLibraryText() { return sink != nullptr ? sink->GetLibraryText() : WString(); }
