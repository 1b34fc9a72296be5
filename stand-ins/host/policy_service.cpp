#include "policy_service.h"

#include <fstream>
#include <iterator>
#include <random>

#include "platform/agent/log_file.h"
#include "platform/agent/replace_file.h"
#include "platform/events.h"
#include "platform/text.h"

namespace host {
namespace {

constexpr const char16_t* kRequestName = u"OVX.Service.RequestPolicy";
constexpr const char16_t* kServicePrefix = u"OVX.Service.";
constexpr const char16_t* kPolicyNames[] = {u"OVX.Service.ApplyFileHardenPolicy", u"OVX.Service.ApplyRegistryHardenPolicy"};

// What marks an answer of this service (in TextB, which modules only carry): the process's own
// random start, so that no earlier host's answers are taken for this one's.
WString AnswerMarkPrefix() {
  static const WString prefix = [] {
    std::random_device random;
    return u"policy answer " + platform::FromUtf8(std::to_string(random())) + u"-";
  }();
  return prefix;
}

}  // namespace

PolicyService::PolicyService(EventQueue* queue, std::filesystem::path policiesFolder, Say say)
    : queue_(queue), policiesFolder_(std::move(policiesFolder)), say_(std::move(say)) {
  queue_->RegisterForEvent(kRequestName, &signal_);
  for (const char16_t* name : kPolicyNames) queue_->RegisterForEvent(name, &signal_);
  thread_ = std::thread([this] { Serve(); });
}

PolicyService::~PolicyService() {
  running_ = false;
  signal_.Set();  // ends the wait: it has no time limit
  thread_.join();
  // Policies the broker handed over and this service has not kept yet: their publishers were
  // told they were taken.
  while (EventData* record = queue_->PullEvent(&signal_)) {
    Handle(*record);
    queue_->ReleaseEvent(record);
  }
  queue_->UnregisterForEvent(kRequestName, &signal_);
  for (const char16_t* name : kPolicyNames) queue_->UnregisterForEvent(name, &signal_);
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
      Handle(*request);
      queue_->ReleaseEvent(request);
    }
  }
}

void PolicyService::Handle(const EventData& record) {
  if (record.Type == u"RequestPolicy") {
    Answer(record);
    return;
  }
  const WString name = record.Source + u"." + record.Type;
  const std::string fileName = PolicyFileName(name);
  if (fileName.empty()) return;
  if (auto own = answersInFlight_.find(record.TextB); own != answersInFlight_.end()) {
    answersInFlight_.erase(own);
    // A policy kept after this answer was made reached every subscriber before the answer did:
    // send the current one again, so that they end with the latest.
    const std::string sent = record.PayloadLength > 0
                                 ? std::string(reinterpret_cast<const char*>(record.Payload), record.PayloadLength)
                                 : std::string();
    if (auto current = Current(fileName); current && *current != sent) SendCurrent(name);
    return;
  }
  Keep(record, fileName);
}

void PolicyService::Answer(const EventData& request) {
  const std::string subject = platform::ToUtf8(request.Subject);
  if (PolicyFileName(request.Subject).empty()) {
    say_("policy request from " + platform::ToUtf8(request.Sender) + " for unknown policy '" + subject + "' ignored");
    return;
  }
  const auto sent = SendCurrent(request.Subject);
  if (!sent) {
    // No current policy: say so and send nothing, so that the module keeps what it has.
    say_("no current policy " + (policiesFolder_ / PolicyFileName(request.Subject)).string() + " for " + subject);
    return;
  }
  say_("answered " + platform::ToUtf8(request.Sender) + " with " + PolicyFileName(request.Subject) + " (" +
       std::to_string(*sent) + " bytes)");
}

std::optional<std::size_t> PolicyService::SendCurrent(const WString& policyName) {
  const std::string fileName = PolicyFileName(policyName);
  const auto document = Current(fileName);
  if (!document) return std::nullopt;
  EventData answer(u"OVX.Service", policyName.substr(WString(kServicePrefix).size()), u"");
  answer.Sender = u"OVX.Service";
  answer.TextB = AnswerMarkPrefix() + platform::FromUtf8(std::to_string(++answersSent_));
  answer.SetPayload(document->data(), static_cast<std::uint32_t>(document->size()));
  if (queue_->SendEvent(&answer)) answersInFlight_.insert(answer.TextB);
  return document->size();
}

std::optional<std::string> PolicyService::Current(const std::string& fileName) const {
  std::ifstream in(policiesFolder_ / fileName, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The published policy becomes the machine's policy file, replaced in one step: a reader (this
// service answering, a person) sees the old document or the new one, and a link planted in the
// policies folder is not written through.
// The folder is made when the first policy is kept, and again only when a policy could not be
// kept (someone took the folder away): looking for it before every policy costs two system calls.
void PolicyService::Keep(const EventData& policy, const std::string& fileName) {
  const std::string_view document(reinterpret_cast<const char*>(policy.Payload), policy.PayloadLength);
  std::string reason;
  if (folderMade_ && platform::agent::ReplaceWholeFile(policiesFolder_ / fileName, document, reason)) return;
  folderMade_ = platform::agent::CreateAgentFolder(policiesFolder_);
  if (!folderMade_) {
    say_("cannot keep the published policy: cannot create " + policiesFolder_.string());
    return;
  }
  if (!platform::agent::ReplaceWholeFile(policiesFolder_ / fileName, document, reason)) {
    say_("cannot keep the published policy: " + reason);
  }
}

}  // namespace host
