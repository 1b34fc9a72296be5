// The broker's event queue: subscribers are identified by their signal; every record sent is
// copied once and that one copy is queued for each subscriber of its full name (Source "."
// Type), whose signal is then set. Subscribers read pulled records and never change them.
//
// What waits for one subscriber is bounded: a subscriber that falls behind its publishers makes
// them wait (SendEvent false, "broker busy" to a peer) instead of growing the host without end.
#pragma once
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // Queues the record for every local subscriber of its name: how many that are (0 when none
  // is subscribed). Nothing, and queued for none of them, when one of them has too much waiting
  // already: the publisher is to try again later.
  std::optional<std::size_t> Deliver(std::shared_ptr<EventData> record);

  // Bytes a subscriber may have waiting (one message of the largest size a peer may send):
  // beyond this a record is queued only if it is small.
  static constexpr std::size_t kMaxWaitingBytes = 16 * 1024 * 1024;
  // Small records (terminate, update and request events) still pass a subscriber that is behind
  // on large ones, up to a count of waiting records.
  static constexpr std::size_t kSmallRecordBytes = 4096;
  static constexpr std::size_t kMaxWaitingRecords = 4096;

  // What a queued record holds in memory, near enough to bound a backlog by.
  static std::size_t HeldBytes(const EventData& record) {
    std::size_t bytes = sizeof(EventData) + record.PayloadLength;
    for (const WString* text : {&record.Source, &record.Type, &record.Sender, &record.TextA, &record.TextB, &record.Subject}) {
      bytes += text->size() * sizeof(char16_t);
    }
    for (const EventEntry& entry : record.Entries) {
      bytes += sizeof(EventEntry) + (entry.First.size() + entry.Second.size()) * sizeof(char16_t);
    }
    return bytes;
  }

 private:
  // A record handed out by PullEvent, and how many of its subscribers hold it now.
  struct HandedOut {
    std::shared_ptr<EventData> record;
    std::size_t holders = 0;
  };

  // The records waiting for one subscriber and the bytes they hold.
  struct Waiting {
    std::deque<std::pair<std::shared_ptr<EventData>, std::size_t>> records;
    std::size_t bytes = 0;
  };

  void Journal(const std::string& line);
  void Refuse(const std::string& kind, const std::string& line);
  bool TickJournal(bool all);
  std::string LocalStatus();

  std::mutex mutex_;
  std::map<WString, std::multiset<xplat::EventSignal*>> subscribers_;
  std::map<xplat::EventSignal*, Waiting> queues_;
  std::map<EventData*, HandedOut> handedOut_;
  BrokerLog log_;
  BrokerEndpoint endpoint_{{
      .deliver = [this](std::shared_ptr<EventData> record) { return Deliver(std::move(record)); },
      .log = [this](const std::string& line) { Journal(line); },
      .refuse = [this](const std::string& kind, const std::string& line) { Refuse(kind, line); },
      .tick = [this](bool all) { return TickJournal(all); },
      .localStatus = [this] { return LocalStatus(); },
  }};
};

EventQueueService& Instance();

}  // namespace relaybus
