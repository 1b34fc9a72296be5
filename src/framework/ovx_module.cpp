/*
 * Connects an agent module to the broker's event queue. The constructor creates a signal named
 * after the module and binds either to the broker library's queue or to a queue the caller
 * supplies. It then subscribes to the terminate event and to this module's upgrade event.
 * Subscribed events wake the signal: WaitForEvent sleeps on it, PullEvent takes records, and
 * ReleaseEvent must hand each record back. With no queue bound, every queue call returns false or
 * null instead of failing.
 */
#include "framework/ovx_module.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "logging/log_format.h"
#include "platform/dynlib.h"
#include "platform/text.h"

OVXModule::OVXModule(WString moduleName) : OVXModule(std::move(moduleName), nullptr) {}

OVXModule::OVXModule(WString moduleName, EventQueue& queue) : OVXModule(std::move(moduleName), &queue) {}

// The signal is owned before the binding is made, so a throwing binding does not leak it.
OVXModule::OVXModule(WString moduleName, EventQueue* queue) : ModuleName(std::move(moduleName)) {
  Signal = xplat::CreateEventSignal(ModuleName);
  // A null queue picks the default binding; any other queue is used as given and must outlive this
  // module.
  Broker = queue != nullptr ? std::make_unique<BrokerBinding>(*queue) : std::make_unique<BrokerBinding>();
  WaitTimeout = kDefaultWaitTimeout;
  RegisterForEvent(kTerminateEventName);
  RegisterForEvent(kUpgradeEventPrefix + ModuleName);
}

OVXModule::~OVXModule() {
  UnregisterForEvent(kTerminateEventName);
  UnregisterForEvent(kUpgradeEventPrefix + ModuleName);
  for (const WString& name : Subscriptions) UnregisterForEvent(name);
  if (Broker->Library != nullptr) platform::FreeLibrary(Broker->Library);
  // The binding goes before the signal, which the queue was handed.
  Broker.reset();
  Signal.reset();
}

bool OVXModule::WaitForEvent() {
  // A record already waiting returns at once, without touching the signal.
  if (Broker->Queue != nullptr && Broker->Queue->HasPendingEvent(Signal.get())) return true;
  for (;;) {
    // A timeout returns false. A wake with nothing pending waits again for a full WaitTimeout.
    if (!Signal->Wait(WaitTimeout)) return false;
    if (Broker->Queue != nullptr && Broker->Queue->HasPendingEvent(Signal.get())) return true;
  }
}

EventData* OVXModule::PullEvent() {
  return Broker->Queue != nullptr ? Broker->Queue->PullEvent(Signal.get()) : nullptr;
}

bool OVXModule::HasPendingEvent() { return Broker->Queue != nullptr && Broker->Queue->HasPendingEvent(Signal.get()); }

void OVXModule::ReleaseEvent(EventData* record) {
  if (Broker->Queue != nullptr) Broker->Queue->ReleaseEvent(record);
}

void OVXModule::SetWaitTimeout(std::uint32_t milliseconds) { WaitTimeout = milliseconds; }

bool OVXModule::RegisterForEvent(WString fullName) {
  // The name is recorded even when no queue is bound, so the destructor still tries to unregister
  // it.
  Subscriptions.push_back(fullName);
  if (Broker->Queue == nullptr) return false;
  return Broker->Queue->RegisterForEvent(std::move(fullName), Signal.get());
}

bool OVXModule::UnregisterForEvent(WString fullName) {
  if (Broker->Queue == nullptr) return false;
  return Broker->Queue->UnregisterForEvent(std::move(fullName), Signal.get());
}

bool OVXModule::PostEvent(WString fullName, std::uint32_t length, const void* bytes, std::int32_t code) {
  return Broker->Post(fullName, length, bytes, code, ModuleName);
}

bool OVXModule::SendEvent(EventData* record, std::uint32_t timeoutMilliseconds) {
  record->Sender = ModuleName;
  // One attempt per whole second of timeout, at least one. For example, 3500 ms gives 3 attempts
  // with two one-second sleeps, and 500 ms gives a single attempt with no sleep.
  const std::uint32_t attempts = timeoutMilliseconds / 1000 > 0 ? timeoutMilliseconds / 1000 : 1;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // An interruption of the hosting thread ends the sleep with boost::thread_interrupted,
    // which is left to the caller.
    if (attempt > 0) boost::this_thread::sleep(boost::posix_time::milliseconds(1000));
    if (Broker->Send(record)) return true;
  }
  return false;
}

void OVXModule::Execute() {
  constexpr const char16_t* kModuleEvent = u"OVX.Service.OVXModule";
  RegisterForEvent(kModuleEvent);
  bool stopped = false;
  while (!stopped) {
    if (WaitForEvent()) {
      // Drains every pending record before waiting again, and stops draining as soon as a
      // terminate record is seen.
      while (!stopped && Broker->Queue != nullptr && Broker->Queue->HasPendingEvent(Signal.get())) {
        EventData* record = Broker->Queue->PullEvent(Signal.get());
        // A null record is not released, and the pending check runs again.
        if (record == nullptr) continue;
        if (record->Source == u"OVX.Service") {
          if (record->Type == u"TerminateThread") {
            stopped = true;
            UnregisterForEvent(kModuleEvent);
          } else if (record->Type == u"OVXModule") {
            std::printf("OVX.Service.OVXModule event/message received\n");
          }
        }
        // Every pulled record is released, the terminate record included.
        Broker->Queue->ReleaseEvent(record);
      }
    }
    // Printed after every wake and every timeout, so an idle module prints once per WaitTimeout.
    logformat::PrintWide(u"**** Running %ws Thread ****\n", ModuleName.c_str());
  }
}
