// The base of every agent module: the broker binding, the module's signal, its subscriptions,
// waiting for and pulling records, and sending records with retries.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "framework/event_data.h"
#include "framework/event_queue.h"
#include "platform/types.h"
#include "xplat/event_signal.h"

class BrokerBinding {
 public:
  // Loads the broker library named by the agent key's "Path" and obtains its event queue.
  BrokerBinding();
  // Bound to a queue that the caller owns and keeps alive longer than the binding; no library
  // is loaded. For tests and tools that stand in for the broker.
  explicit BrokerBinding(EventQueue& queue) : Queue(&queue) {}
  BrokerBinding(const BrokerBinding&) = delete;
  BrokerBinding& operator=(const BrokerBinding&) = delete;
  ~BrokerBinding() = default;  // the owner frees the library

  // Gives the record a fresh, zero-terminated copy of its payload, then one queue send.
  bool Send(EventData* record);
  // Builds a record from a full event name and sends it once.
  bool Post(WString fullName, std::uint32_t length, const void* bytes, std::int32_t code, WString moduleName);

  platform::HMODULE Library = nullptr;
  EventQueue* Queue = nullptr;
};

class OVXModuleInterface {
 public:
  virtual void Execute() = 0;
  virtual bool WaitForEvent() = 0;
  virtual EventData* PullEvent() = 0;
  virtual bool HasPendingEvent() = 0;
  virtual void ReleaseEvent(EventData* record) = 0;
  virtual void SetWaitTimeout(std::uint32_t milliseconds) = 0;
  virtual bool RegisterForEvent(WString fullName) = 0;
  virtual bool UnregisterForEvent(WString fullName) = 0;
  virtual bool PostEvent(WString fullName, std::uint32_t length, const void* bytes, std::int32_t code) = 0;
  virtual bool SendEvent(EventData* record, std::uint32_t timeoutMilliseconds) = 0;
  virtual ~OVXModuleInterface() = default;
};

inline constexpr const char16_t* kTerminateEventName = u"OVX.Service.TerminateThread";
inline constexpr const char16_t* kUpgradeEventPrefix = u"OVX.Upgrade.";
inline constexpr std::uint32_t kDefaultWaitTimeout = 30000;

class OVXModule : public OVXModuleInterface {
 public:
  explicit OVXModule(WString moduleName);
  // Bound to `queue` instead of the broker library's queue (see BrokerBinding(EventQueue&)).
  OVXModule(WString moduleName, EventQueue& queue);
  OVXModule(const OVXModule&) = delete;
  OVXModule& operator=(const OVXModule&) = delete;

  void Execute() override;
  bool WaitForEvent() override;
  EventData* PullEvent() override;
  bool HasPendingEvent() override;
  void ReleaseEvent(EventData* record) override;
  void SetWaitTimeout(std::uint32_t milliseconds) override;
  bool RegisterForEvent(WString fullName) override;
  bool UnregisterForEvent(WString fullName) override;
  bool PostEvent(WString fullName, std::uint32_t length, const void* bytes, std::int32_t code) override;
  bool SendEvent(EventData* record, std::uint32_t timeoutMilliseconds) override;
  ~OVXModule() override;

  WString ModuleName;
  std::unique_ptr<BrokerBinding> Broker;
  bool StopRequested = false;
  std::uint32_t WaitTimeout = kDefaultWaitTimeout;
  std::unique_ptr<xplat::EventSignal> Signal;
  std::list<WString> Subscriptions;

 protected:
  // For derived modules that pass a queue on: null means the broker library's queue.
  OVXModule(WString moduleName, EventQueue* queue);
};
