#include "policy_service.h"

#include <fstream>
#include <iterator>

#include "platform/events.h"
#include "platform/text.h"

namespace host {
namespace {

constexpr const char16_t* kRequestName = u"OVX.Service.RequestPolicy";
constexpr const char16_t* kServicePrefix = u"OVX.Service.";

}  // namespace

PolicyService::PolicyService(EventQueue* queue, std::filesystem::path policiesFolder, Say say)
    : queue_(queue), policiesFolder_(std::move(policiesFolder)), say_(std::move(say)) {
  queue_->RegisterForEvent(kRequestName, &signal_);
  thread_ = std::thread([this] { Serve(); });
}

PolicyService::~PolicyService() {
  running_ = false;
  signal_.Set();  // ends the wait: it has no time limit
  thread_.join();
  queue_->UnregisterForEvent(kRequestName, &signal_);
}

std::string PolicyService::PolicyFileName(const WString& subject) {
  if (subject == u"OVX.Service.ApplyFileHardenPolicy") return "file-policy.xml";
  if (subject == u"OVX.Service.ApplyRegistryHardenPolicy") return "registry-policy.xml";
  return {};
}

void PolicyService::Serve() {
  while (running_) {
    signal_.Wait(platform::INFINITE);
    while (EventData* request = queue_->PullEvent(&signal_)) {
      Answer(*request);
      queue_->ReleaseEvent(request);
    }
  }
}

void PolicyService::Answer(const EventData& request) {
  const std::string subject = platform::ToUtf8(request.Subject);
  const std::string fileName = PolicyFileName(request.Subject);
  if (fileName.empty()) {
    say_("policy request from " + platform::ToUtf8(request.Sender) + " for unknown policy '" + subject + "' ignored");
    return;
  }
  std::ifstream in(policiesFolder_ / fileName, std::ios::binary);
  if (!in) {
    // No current policy: say so and send nothing, so that the module keeps what it has.
    say_("no current policy " + (policiesFolder_ / fileName).string() + " for " + subject);
    return;
  }
  const std::string document{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EventData answer(u"OVX.Service", request.Subject.substr(WString(kServicePrefix).size()), u"");
  answer.Sender = u"OVX.Service";
  answer.SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
  queue_->SendEvent(&answer);
  say_("answered " + platform::ToUtf8(request.Sender) + " with " + fileName + " (" + std::to_string(document.size()) +
       " bytes)");
}

}  // namespace host
