// The agent's service as the module meets it: it answers every "RequestPolicy" record with the
// machine's current policy named by the record's Subject, published as an "OVX.Service" event
// whose payload is the policy document.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "framework/event_queue.h"
#include "xplat/event_signal.h"

namespace host {

class PolicyService {
 public:
  using Say = std::function<void(const std::string&)>;
  PolicyService(EventQueue* queue, std::filesystem::path policiesFolder, Say say);
  ~PolicyService();
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  // The current policy file for a policy event name, or empty for names it does not serve.
  static std::string PolicyFileName(const WString& subject);

 private:
  void Serve();
  void Answer(const EventData& request);

  EventQueue* queue_;
  std::filesystem::path policiesFolder_;
  Say say_;
  xplat::WinEventSignal signal_{u"OVX.Service"};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace host
