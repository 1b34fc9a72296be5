// The event record that modules and the broker's event queue exchange. Its field order and
// its virtual destructor are shared with the broker library: keep both as they are.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "platform/types.h"

struct EventEntry {
  std::int32_t Number = 0;
  WString First;
  WString Second;
};

class EventData {
 public:
  static constexpr std::int32_t kDefaultCode = 2;

  EventData() = default;
  // Each text is taken up to its first NUL.
  EventData(WString source, WString type, WString subject);
  EventData(const EventData&) = delete;
  EventData& operator=(const EventData&) = delete;
  virtual ~EventData();

  // Releases the payload and the entries and restores every default.
  void Clear();
  // Replaces the payload with a copy of `length` bytes (none when length is 0).
  void SetPayload(const void* bytes, std::uint32_t length);

  WString Source;
  WString Type;
  std::int32_t CodeA = kDefaultCode;
  WString Sender;
  std::int32_t CodeB = kDefaultCode;
  WString TextA;
  WString TextB;
  std::uint32_t PayloadLength = 0;
  std::uint8_t* Payload = nullptr;  // owned, released with delete[]
  std::uint32_t Value = 0;
  WString Subject;
  std::list<EventEntry> Entries;
};

// A deep copy, for a queue that keeps what it is sent.
std::unique_ptr<EventData> CopyEventData(const EventData& record);
