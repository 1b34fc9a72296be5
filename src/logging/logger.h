// The module's logger: formats messages and hands them to the logging library's instance.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "logging/log_sink.h"
#include "platform/types.h"

namespace loglevel {
inline constexpr std::uint8_t kAlways = 255;
inline constexpr std::uint8_t kMaximum = 254;
inline constexpr std::uint8_t kCritical = 250;
inline constexpr std::uint8_t kError = 210;
inline constexpr std::uint8_t kNormal = 200;
inline constexpr std::uint8_t kDiagnostic = 190;
inline constexpr std::uint8_t kTrace = 180;
inline constexpr std::uint8_t kAll = 1;
}  // namespace loglevel

class CLogger {
 public:
  static constexpr std::size_t kMessageCapacity = 2050;  // wide characters, terminator included
  static constexpr std::size_t kMaxMessageLength = 2048;

  explicit CLogger(const char16_t* moduleName);
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Slot order is part of the logger's interface for other agent components: keep it.
  virtual ~CLogger();                                                                         // 0
  virtual bool IsSuppressed();                                                                // 1
  virtual void LogMsgNarrowArg(std::uint8_t level, const char16_t* format, const char* text);  // 2
  virtual void LogMsg(std::uint8_t level, const char16_t* format, ...);                       // 3
  virtual void LogEvent(std::uint8_t level, const char16_t* format, ...);                     // 4
  virtual void LogNarrowText(std::uint8_t level, const char16_t* unused, const char* text);    // 5
  virtual void LogLastError(std::uint8_t level, const char16_t* format, ...);                 // 6
  virtual void LogSystemError(std::uint8_t level, std::uint32_t code, const char16_t* format, ...);  // 7
  virtual void SetLibraryOption32(std::uint32_t value);                                      // 8
  virtual void SetLevel(std::uint8_t level);                                                  // 9
  virtual void SetOverrideFlag(bool flag);                                                    // 10
  virtual void SetLibraryOption8(std::uint8_t value);                                         // 11
  virtual bool GetOverrideFlag();                                                             // 12
  virtual std::uint8_t GetLevel();                                                            // 13
  virtual std::uint32_t GetLibraryOption32();                                                 // 14
  virtual std::uint8_t GetLibraryOption8();                                                   // 15
  virtual WString GetLibraryText();                                                           // 16

 protected:
  // For test doubles that record messages instead of loading the library.
  struct NoLibrary {};
  CLogger(const char16_t* moduleName, NoLibrary);

  WString moduleName;
  WString moduleFilter;
  platform::HMODULE libraryHandle = nullptr;
  LogSink* sink = nullptr;
  bool disabled = false;

 private:
  static void ReportErrorEvent(const char16_t* message);
  // Construction's steps up to the filter: the library, its factory and the two settings.
  void LoadLibraryAndSettings();
  // The filter test from the fields above, which are fixed once constructed.
  bool WorkOutSuppressed() const;

  // IsSuppressed's answer, worked out once at construction: every message asks for it.
  bool suppressed = false;
};
