// The agent's service as the module meets it: it answers every "RequestPolicy" record with the
// machine's current policy named by the record's Subject, published as an "OVX.Service" event
// whose payload is the policy document.
//
// The current policy of each kind is the latest one published: the service subscribes to both
// policy events and keeps each one it receives as the machine's policy file, so that a module
// that missed it (it was stopping, or not yet subscribed) gets it when it asks again.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "framework/event_queue.h"
#include "xplat/event_signal.h"

namespace host {

class PolicyService {
 public:
  using Say = std::function<void(const std::string&)>;
  PolicyService(EventQueue* queue, std::filesystem::path policiesFolder, Say say);
  // Keeps every policy still waiting for it before it unsubscribes.
  ~PolicyService();
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  // The current policy file for a policy event name, or empty for names it does not serve.
  static std::string PolicyFileName(const WString& subject);

 private:
  void Serve();
  void Handle(const EventData& record);
  void Answer(const EventData& request);
  // Sends the current policy of the named event; its size, or nothing when there is none.
  std::optional<std::size_t> SendCurrent(const WString& policyName);
  void Keep(const EventData& policy, const std::string& fileName);
  std::optional<std::string> Current(const std::string& fileName) const;

  EventQueue* queue_;
  std::filesystem::path policiesFolder_;
  bool folderMade_ = false;  // the policies folder was there when a policy was last kept
  Say say_;
  xplat::WinEventSignal signal_{u"OVX.Service"};
  // The answers this service sent come back to it as policy events: it knows them by their mark
  // and does not keep them again.
  std::set<WString> answersInFlight_;
  std::uint64_t answersSent_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace host
