// The broker's event queue: subscribers are identified by their signal; every record sent is
// copied once for each subscriber of its full name (Source "." Type) and that subscriber's
// signal is set.
#pragma once
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "broker_endpoint.h"
#include "framework/event_queue.h"

namespace relaybus {

class EventQueueService final : public EventQueue {
 public:
  std::uint32_t QueueVersion() override;
  bool Open(const char16_t* endpoint) override;
  void Close() override;
  std::uint32_t QueuedCount() override;

  bool RegisterForEvent(WString fullName, xplat::EventSignal* signal) override;
  bool UnregisterForEvent(WString fullName, xplat::EventSignal* signal) override;
  bool SendEvent(EventData* record) override;
  EventData* PullEvent(xplat::EventSignal* signal) override;
  bool HasPendingEvent(xplat::EventSignal* signal) override;
  void ReleaseEvent(EventData* record) override;

  // Queues a copy of the record for every local subscriber of its name; returns how many.
  std::size_t Deliver(const EventData& record);
  // Delivers locally and forwards to the subscribers in other processes.
  void Publish(const EventData& record);

 private:
  void Journal(const std::string& line);

  std::mutex mutex_;
  std::map<WString, std::multiset<xplat::EventSignal*>> subscribers_;
  std::map<xplat::EventSignal*, std::deque<std::unique_ptr<EventData>>> queues_;
  std::map<EventData*, std::unique_ptr<EventData>> handedOut_;
  std::mutex journalMutex_;
  BrokerEndpoint endpoint_{[this](const EventData& record) { Publish(record); },
                           [this](const std::string& line) { Journal(line); }};
};

EventQueueService& Instance();

}  // namespace relaybus
