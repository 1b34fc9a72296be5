// The broker's event queue: subscribers are identified by their signal; every record sent is
// copied once and that one copy is queued for each subscriber of its full name (Source "."
// Type), whose signal is then set. Subscribers read pulled records and never change them.
#pragma once
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "broker_endpoint.h"
#include "broker_log.h"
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

  // Queues the record for every local subscriber of its name; returns how many.
  std::size_t Deliver(std::shared_ptr<EventData> record);

 private:
  // A record handed out by PullEvent, and how many of its subscribers hold it now.
  struct HandedOut {
    std::shared_ptr<EventData> record;
    std::size_t holders = 0;
  };

  void Journal(const std::string& line);
  void Refuse(const std::string& kind, const std::string& line);
  void TickJournal(bool all);
  std::string LocalStatus();

  std::mutex mutex_;
  std::map<WString, std::multiset<xplat::EventSignal*>> subscribers_;
  std::map<xplat::EventSignal*, std::deque<std::shared_ptr<EventData>>> queues_;
  std::map<EventData*, HandedOut> handedOut_;
  BrokerLog log_;
  BrokerEndpoint endpoint_{{
      .deliver = [this](std::shared_ptr<EventData> record) { Deliver(std::move(record)); },
      .log = [this](const std::string& line) { Journal(line); },
      .refuse = [this](const std::string& kind, const std::string& line) { Refuse(kind, line); },
      .tick = [this](bool all) { TickJournal(all); },
      .localStatus = [this] { return LocalStatus(); },
  }};
};

EventQueueService& Instance();

}  // namespace relaybus
