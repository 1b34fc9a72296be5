#include "event_queue_service.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/export.h"
#include "platform/fault_hook.h"
#include "platform/agent/places.h"
#include "platform/text.h"
#include "xplat/event_signal.h"

namespace relaybus {
namespace {

constexpr std::uint32_t kQueueVersion = 1;

WString FullName(const EventData& record) { return record.Source + u"." + record.Type; }

std::string Describe(const xplat::EventSignal* signal) {
  return signal != nullptr ? Quote(platform::ToUtf8(signal->Name())) : std::string("(no signal)");
}

// Names and texts of records may come from other processes: they are quoted in the log.
std::string Text(const WString& text) { return Quote(platform::ToUtf8(text)); }

}  // namespace

std::uint32_t EventQueueService::QueueVersion() { return kQueueVersion; }

// Opens the door for other processes of the machine; the endpoint argument is not used, the
// endpoint always lies in the machine's data folder.
bool EventQueueService::Open(const char16_t* /*endpoint*/) {
  auto places = platform::agent::CurrentPlaces();
  if (!places) return false;
  // The service lives as long as the process, but its threads must not: a process that ends
  // without Close would leave them serving while exit() destroys the statics they read (the
  // machine's cache, looked up for every log line). Handlers registered with atexit run in the
  // reverse order of registration, interleaved with the destructors of statics, so one
  // registered here, after the lookup above made sure the machine's cache exists, stops the
  // threads before that cache is gone.
  static const bool stopsAtExit = std::atexit([] { Instance().Close(); }) == 0;
  (void)stopsAtExit;
  return endpoint_.Start(places->data);
}

void EventQueueService::Close() { endpoint_.Stop(); }

std::uint32_t EventQueueService::QueuedCount() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [signal, waiting] : queues_) count += waiting.records.size();
  return static_cast<std::uint32_t>(count);
}

bool EventQueueService::RegisterForEvent(WString fullName, xplat::EventSignal* signal) {
  if (signal == nullptr || fullName.empty()) return false;
  std::lock_guard lock(mutex_);
  // Tests make the broker refuse a subscription through the platform's fault list.
  if (platform::faults::Take("EventQueue.RegisterForEvent", fullName)) {
    Journal("refuse " + Text(fullName) + " " + Describe(signal));
    return false;
  }
  Journal("register " + Text(fullName) + " " + Describe(signal));
  subscribers_[fullName].insert(signal);
  queues_[signal];
  return true;
}

bool EventQueueService::UnregisterForEvent(WString fullName, xplat::EventSignal* signal) {
  std::lock_guard lock(mutex_);
  Journal("unregister " + Text(fullName) + " " + Describe(signal));
  auto found = subscribers_.find(fullName);
  if (found == subscribers_.end()) return false;
  auto entry = found->second.find(signal);
  if (entry == found->second.end()) return false;
  found->second.erase(entry);
  if (found->second.empty()) subscribers_.erase(found);
  bool stillSubscribed = false;
  for (const auto& [name, signals] : subscribers_) stillSubscribed = stillSubscribed || signals.count(signal) > 0;
  if (!stillSubscribed) {
    // What it never pulled goes with it; the log says so, since its publishers were answered.
    if (auto queue = queues_.find(signal); queue != queues_.end()) {
      if (const std::size_t left = queue->second.records.size(); left > 0) {
        Journal("drop " + std::to_string(left) + " records never pulled by " + Describe(signal) +
                ": it unregistered from every name");
      }
      queues_.erase(queue);
    }
  }
  return true;
}

bool EventQueueService::SendEvent(EventData* record) {
  if (record == nullptr) return false;
  if (platform::faults::Take("EventQueue.SendEvent", FullName(*record))) {
    std::lock_guard lock(mutex_);
    Journal("refuse send " + Text(FullName(*record)) + " from " + Text(record->Sender));
    return false;
  }
  Journal("send " + Text(FullName(*record)) + " from " + Text(record->Sender) + " subject " + Text(record->Subject) +
          " bytes " + std::to_string(record->PayloadLength));
  std::shared_ptr<EventData> copy = CopyEventData(*record);
  if (!Deliver(copy)) return false;  // a module's send counts as accepted with no subscriber too
  endpoint_.Forward(*copy);
  return true;
}

std::optional<std::size_t> EventQueueService::Deliver(std::shared_ptr<EventData> record) {
  std::lock_guard lock(mutex_);
  auto found = subscribers_.find(FullName(*record));
  if (found == subscribers_.end()) return 0;
  const std::size_t bytes = HeldBytes(*record);
  std::set<xplat::EventSignal*> signals(found->second.begin(), found->second.end());
  for (xplat::EventSignal* signal : signals) {
    const Waiting& waiting = queues_[signal];
    // An empty queue takes any record the broker accepted, so a large one is never stuck.
    const bool fits = waiting.records.empty() || waiting.bytes + bytes <= kMaxWaitingBytes ||
                      (bytes <= kSmallRecordBytes && waiting.records.size() < kMaxWaitingRecords);
    if (!fits) {
      Refuse("subscriber behind", "refuse send " + Text(FullName(*record)) + ": " +
                                      std::to_string(waiting.records.size()) + " records of " +
                                      std::to_string(waiting.bytes) + " bytes wait for " + Describe(signal));
      return std::nullopt;
    }
  }
  for (xplat::EventSignal* signal : signals) {
    Waiting& waiting = queues_[signal];
    waiting.records.emplace_back(record, bytes);
    waiting.bytes += bytes;
    signal->Set();
  }
  return signals.size();
}

EventData* EventQueueService::PullEvent(xplat::EventSignal* signal) {
  std::lock_guard lock(mutex_);
  auto found = queues_.find(signal);
  if (found == queues_.end() || found->second.records.empty()) return nullptr;
  auto [record, bytes] = std::move(found->second.records.front());
  found->second.records.pop_front();
  found->second.bytes -= bytes;
  EventData* pointer = record.get();
  HandedOut& handed = handedOut_[pointer];
  handed.record = std::move(record);
  ++handed.holders;
  Journal("pull " + Text(FullName(*pointer)) + " " + Describe(signal));
  return pointer;
}

bool EventQueueService::HasPendingEvent(xplat::EventSignal* signal) {
  std::lock_guard lock(mutex_);
  auto found = queues_.find(signal);
  return found != queues_.end() && !found->second.records.empty();
}

void EventQueueService::ReleaseEvent(EventData* record) {
  std::lock_guard lock(mutex_);
  auto found = handedOut_.find(record);
  if (found == handedOut_.end()) return;
  Journal("release " + Text(FullName(*record)));
  if (--found->second.holders == 0) handedOut_.erase(found);
}

std::string EventQueueService::LocalStatus() {
  std::lock_guard lock(mutex_);
  std::size_t subscriptions = 0;
  for (const auto& [name, signals] : subscribers_) subscriptions += signals.size();
  std::size_t queued = 0;
  std::size_t queuedBytes = 0;
  for (const auto& [signal, waiting] : queues_) {
    queued += waiting.records.size();
    queuedBytes += waiting.bytes;
  }
  return "\"localSubscriptions\":" + std::to_string(subscriptions) + ",\"queuedRecords\":" + std::to_string(queued) +
         ",\"queuedBytes\":" + std::to_string(queuedBytes) +
         ",\"pulledRecords\":" + std::to_string(handedOut_.size());
}

namespace {

// <machine>/logs/relaybus.log of the current machine; the machine may change between tests in
// one process.
std::optional<std::filesystem::path> LogFile() {
  auto places = platform::agent::CurrentPlaces();
  if (!places) return std::nullopt;
  return places->logs / "relaybus.log";
}

}  // namespace

void EventQueueService::Journal(const std::string& line) {
  if (auto file = LogFile()) log_.Write(*file, line);
}

void EventQueueService::Refuse(const std::string& kind, const std::string& line) {
  if (auto file = LogFile()) log_.Refuse(*file, kind, line);
  endpoint_.TickWanted();
}

bool EventQueueService::TickJournal(bool all) {
  auto file = LogFile();
  return file && log_.Tick(*file, all);
}

EventQueueService& Instance() {
  static EventQueueService* service = new EventQueueService;  // handed out for the process's life
  return *service;
}

}  // namespace relaybus

extern "C" OVX_EXPORT EventQueue* GetEventQueueInstance() { return &relaybus::Instance(); }
