#include "event_queue_service.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/export.h"
#include "platform/fault_hook.h"
#include "platform/posix/machine.h"
#include "platform/text.h"
#include "xplat/event_signal.h"

namespace relaybus {
namespace {

constexpr std::uint32_t kQueueVersion = 1;

WString FullName(const EventData& record) { return record.Source + u"." + record.Type; }

std::string Describe(const xplat::EventSignal* signal) {
  return signal != nullptr ? platform::ToUtf8(signal->Name()) : std::string("(no signal)");
}

}  // namespace

std::uint32_t EventQueueService::QueueVersion() { return kQueueVersion; }

// Opens the door for other processes of the machine; the endpoint argument is not used, the
// endpoint always lies in the machine folder.
bool EventQueueService::Open(const char16_t* /*endpoint*/) {
  auto machine = platform::posix::CurrentMachine();
  return machine && endpoint_.Start(machine->Root());
}

void EventQueueService::Close() { endpoint_.Stop(); }

std::uint32_t EventQueueService::QueuedCount() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [signal, queue] : queues_) count += queue.size();
  return static_cast<std::uint32_t>(count);
}

bool EventQueueService::RegisterForEvent(WString fullName, xplat::EventSignal* signal) {
  if (signal == nullptr || fullName.empty()) return false;
  std::lock_guard lock(mutex_);
  // Tests make the broker refuse a subscription through the platform's fault list.
  if (platform::faults::Take("EventQueue.RegisterForEvent", fullName)) {
    Journal("refuse " + platform::ToUtf8(fullName) + " " + Describe(signal));
    return false;
  }
  Journal("register " + platform::ToUtf8(fullName) + " " + Describe(signal));
  subscribers_[fullName].insert(signal);
  queues_[signal];
  return true;
}

bool EventQueueService::UnregisterForEvent(WString fullName, xplat::EventSignal* signal) {
  std::lock_guard lock(mutex_);
  Journal("unregister " + platform::ToUtf8(fullName) + " " + Describe(signal));
  auto found = subscribers_.find(fullName);
  if (found == subscribers_.end()) return false;
  auto entry = found->second.find(signal);
  if (entry == found->second.end()) return false;
  found->second.erase(entry);
  if (found->second.empty()) subscribers_.erase(found);
  bool stillSubscribed = false;
  for (const auto& [name, signals] : subscribers_) stillSubscribed = stillSubscribed || signals.count(signal) > 0;
  if (!stillSubscribed) queues_.erase(signal);
  return true;
}

bool EventQueueService::SendEvent(EventData* record) {
  if (record == nullptr) return false;
  if (platform::faults::Take("EventQueue.SendEvent", FullName(*record))) {
    std::lock_guard lock(mutex_);
    Journal("refuse send " + platform::ToUtf8(FullName(*record)) + " from " + platform::ToUtf8(record->Sender));
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    Journal("send " + platform::ToUtf8(FullName(*record)) + " from " + platform::ToUtf8(record->Sender) +
            " subject " + platform::ToUtf8(record->Subject) + " bytes " + std::to_string(record->PayloadLength));
  }
  Publish(*record);
  return true;
}

void EventQueueService::Publish(const EventData& record) {
  Deliver(record);
  endpoint_.Forward(record);
}

std::size_t EventQueueService::Deliver(const EventData& record) {
  std::lock_guard lock(mutex_);
  auto found = subscribers_.find(FullName(record));
  if (found == subscribers_.end()) return 0;
  std::set<xplat::EventSignal*> signals(found->second.begin(), found->second.end());
  for (xplat::EventSignal* signal : signals) {
    queues_[signal].push_back(CopyEventData(record));
    signal->Set();
  }
  return signals.size();
}

EventData* EventQueueService::PullEvent(xplat::EventSignal* signal) {
  std::lock_guard lock(mutex_);
  auto found = queues_.find(signal);
  if (found == queues_.end() || found->second.empty()) return nullptr;
  std::unique_ptr<EventData> record = std::move(found->second.front());
  found->second.pop_front();
  EventData* pointer = record.get();
  handedOut_.emplace(pointer, std::move(record));
  Journal("pull " + platform::ToUtf8(FullName(*pointer)) + " " + Describe(signal));
  return pointer;
}

bool EventQueueService::HasPendingEvent(xplat::EventSignal* signal) {
  std::lock_guard lock(mutex_);
  auto found = queues_.find(signal);
  return found != queues_.end() && !found->second.empty();
}

void EventQueueService::ReleaseEvent(EventData* record) {
  std::lock_guard lock(mutex_);
  auto found = handedOut_.find(record);
  if (found == handedOut_.end()) return;
  Journal("release " + platform::ToUtf8(FullName(*record)));
  handedOut_.erase(found);
}

// One line per operation in <machine>/logs/relaybus.log, so tests and people can follow the
// traffic. Opened per line: the machine may change between tests in one process.
void EventQueueService::Journal(const std::string& line) {
  auto machine = platform::posix::CurrentMachine();
  if (!machine) return;
  std::lock_guard lock(journalMutex_);
  std::error_code ec;
  std::filesystem::create_directories(machine->LogsFolder(), ec);
  std::ofstream out(machine->LogsFolder() / "relaybus.log", std::ios::app);
  out << line << '\n';
}

EventQueueService& Instance() {
  static EventQueueService* service = new EventQueueService;  // handed out for the process's life
  return *service;
}

}  // namespace relaybus

extern "C" OVX_EXPORT EventQueue* GetEventQueueInstance() { return &relaybus::Instance(); }
