// An in-process event queue for unit tests: scripted records to hand over, every call recorded,
// and answers that a test can set.
#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "framework/event_queue.h"
#include "xplat/event_signal.h"

namespace ovx::testing {

class FakeEventQueue final : public EventQueue {
 public:
  struct Call {
    std::string operation;
    WString name;  // the event name, or Source.Type for records
    std::chrono::steady_clock::time_point at;
  };

  std::uint32_t QueueVersion() override { return 1; }
  bool Open(const char16_t*) override { return true; }
  void Close() override {}
  std::uint32_t QueuedCount() override { return static_cast<std::uint32_t>(pending.size()); }

  bool RegisterForEvent(WString fullName, xplat::EventSignal*) override {
    Record("register", fullName);
    const bool refuse = refuseRegistrationOf == fullName;
    return !refuse;
  }
  bool UnregisterForEvent(WString fullName, xplat::EventSignal*) override {
    Record("unregister", fullName);
    return true;
  }
  bool SendEvent(EventData* record) override {
    Record("send", record->Source + u"." + record->Type);
    ++sendAttempts;
    if (sendAttempts < acceptSendAtAttempt || sendAttempts >= refuseSendsFromAttempt) return false;
    sent.push_back(CopyEventData(*record));
    sentPayloadTerminated.push_back(record->PayloadLength == 0 ||
                                    (record->Payload != nullptr && record->Payload[record->PayloadLength] == 0));
    return acceptSends;
  }
  // A null entry in `pending` makes a pull that hands over nothing.
  EventData* PullEvent(xplat::EventSignal*) override {
    Record("pull", u"");
    if (pending.empty()) return nullptr;
    EventData* record = pending.front().release();
    pending.pop_front();
    return record;
  }
  bool HasPendingEvent(xplat::EventSignal*) override { return !pending.empty(); }
  void ReleaseEvent(EventData* record) override {
    Record("release", record->Source + u"." + record->Type);
    delete record;
  }

  // Queues a record to be handed over and wakes the module.
  void Push(const WString& source, const WString& type, xplat::EventSignal* signal = nullptr) {
    auto record = std::make_unique<EventData>(source, type, u"");
    pending.push_back(std::move(record));
    if (signal != nullptr) signal->Set();
  }

  std::size_t Count(const std::string& operation, const WString& name) const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.operation == operation && call.name == name;
    return n;
  }

  std::vector<Call> calls;
  std::deque<std::unique_ptr<EventData>> pending;
  std::vector<std::unique_ptr<EventData>> sent;
  std::vector<bool> sentPayloadTerminated;
  WString refuseRegistrationOf;
  bool acceptSends = true;
  unsigned sendAttempts = 0;
  unsigned acceptSendAtAttempt = 1;
  unsigned refuseSendsFromAttempt = ~0u;

 private:
  void Record(std::string operation, WString name) {
    calls.push_back({std::move(operation), std::move(name), std::chrono::steady_clock::now()});
  }
};

}  // namespace ovx::testing
