// A logging library for tests of the logger: it records every LogSink call it receives, in
// order, and otherwise behaves as a library (the getters return what was last set). Built as
// bin/librecording_sink.so; install it into a machine as quillog.dll and link the test against
// it to read the calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/text.h"
#include "platform/types.h"

extern "C" {
OVX_EXPORT std::size_t RecordingSinkCallCount();
// The slot's name ("Write", "SetLevel", ...) of call `index`.
OVX_EXPORT const char* RecordingSinkCallName(std::size_t index);
// The argument of a setter as text ("false", "190"); empty for Write and the getters.
OVX_EXPORT const char* RecordingSinkCallArgument(std::size_t index);
// For Write calls: the level, and the module name and text (null when the logger passed null).
OVX_EXPORT std::uint8_t RecordingSinkCallLevel(std::size_t index);
OVX_EXPORT const char16_t* RecordingSinkCallModule(std::size_t index);
OVX_EXPORT const char16_t* RecordingSinkCallText(std::size_t index);
// Forgets the calls and restores the library's state (level 200, flag false, options 0,
// text "recording sink", factory returning the instance).
OVX_EXPORT void RecordingSinkReset();
// Makes the factory return null, as a broken library might.
OVX_EXPORT void RecordingSinkFactoryReturnsNull(bool returnsNull);
}

namespace ovx::testing {

struct SinkCall {
  std::string name;
  std::string argument;
  std::uint8_t level = 0;
  bool hasModule = false;
  bool hasText = false;
  WString module;
  WString text;

  // "SetLevel(190)", "GetLevel()", "Write(200, Hardening, text)".
  std::string Describe() const {
    if (name != "Write") return name + "(" + argument + ")";
    return name + "(" + std::to_string(level) + ", " + (hasModule ? platform::ToUtf8(module) : "<null>") + ", " +
           (hasText ? platform::ToUtf8(text) : "<null>") + ")";
  }
};

inline std::vector<SinkCall> RecordedSinkCalls() {
  std::vector<SinkCall> calls;
  const std::size_t count = RecordingSinkCallCount();
  for (std::size_t i = 0; i < count; ++i) {
    SinkCall call;
    call.name = RecordingSinkCallName(i);
    call.argument = RecordingSinkCallArgument(i);
    call.level = RecordingSinkCallLevel(i);
    if (const char16_t* module = RecordingSinkCallModule(i)) call.hasModule = true, call.module = module;
    if (const char16_t* text = RecordingSinkCallText(i)) call.hasText = true, call.text = text;
    calls.push_back(std::move(call));
  }
  return calls;
}

// Every call described, in order.
inline std::vector<std::string> RecordedSinkCallTexts() {
  std::vector<std::string> texts;
  for (const auto& call : RecordedSinkCalls()) texts.push_back(call.Describe());
  return texts;
}

// Only the Write calls, as "level text".
inline std::vector<SinkCall> RecordedWrites() {
  std::vector<SinkCall> writes;
  for (auto& call : RecordedSinkCalls()) {
    if (call.name == "Write") writes.push_back(std::move(call));
  }
  return writes;
}

}  // namespace ovx::testing
