// The logging library's instance ("quillog", export GetQuillogInstance) as the logger calls it.
// The slot order is the library's: Write is slot 0 and there is no destructor slot.
#pragma once
#include <cstdint>

#include "platform/types.h"

class LogSink {
 public:
  virtual void Write(std::uint8_t level, const char16_t* moduleName, const char16_t* text) = 0;
  virtual void SetOverrideFlag(bool flag) = 0;
  virtual bool GetOverrideFlag() = 0;
  virtual void SetLevel(std::uint8_t level) = 0;
  virtual std::uint8_t GetLevel() = 0;
  virtual void SetLibraryOption32(std::uint32_t value) = 0;
  virtual std::uint32_t GetLibraryOption32() = 0;
  virtual void SetLibraryOption8(std::uint8_t value) = 0;
  virtual std::uint8_t GetLibraryOption8() = 0;
  virtual WString GetLibraryText() = 0;

 protected:
  ~LogSink() = default;
};

extern "C" {
using GetQuillogInstanceFunction = LogSink* (*)();
}

inline constexpr const char* kLogSinkFactoryName = "GetQuillogInstance";
