#include "broker_client.h"

#include <deque>

#include "broker_transport.h"
#include "broker_wire.h"

namespace relaybus {

struct BrokerClient::State {
  std::unique_ptr<ClientLink> link;
  std::deque<std::unique_ptr<EventData>> events;  // records that arrived while waiting for a reply
};

BrokerClient::BrokerClient(const std::filesystem::path& machineRoot) : state_(std::make_unique<State>()) {
  state_->link = ConnectClientLink(machineRoot);
}

BrokerClient::~BrokerClient() = default;

void BrokerClient::Send(const std::vector<std::string>& parts) { state_->link->Send(parts); }

std::optional<std::vector<std::string>> BrokerClient::Request(const std::vector<std::string>& parts,
                                                              std::chrono::milliseconds timeout) {
  Send(parts);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto reply = state_->link->Receive(left);
    if (!reply) return std::nullopt;
    if (reply->size() == 1 && (*reply)[0] == wire::kProbe) continue;
    if (!reply->empty() && (*reply)[0] == wire::kEvent) {
      if (reply->size() == 2) {
        if (auto record = wire::FromArchive((*reply)[1], nullptr)) state_->events.push_back(std::move(record));
      }
      continue;
    }
    return reply;
  }
}

bool BrokerClient::Ping(std::chrono::milliseconds timeout) {
  auto reply = Request({wire::kHello}, timeout);
  return reply && !reply->empty() && (*reply)[0] == wire::kOk;
}

std::optional<std::string> BrokerClient::Status(std::chrono::milliseconds timeout) {
  auto reply = Request({wire::kStatus}, timeout);
  if (!reply || reply->size() != 2 || (*reply)[0] != wire::kOk) return std::nullopt;
  return (*reply)[1];
}

std::chrono::milliseconds BrokerClient::PublishTimeout(std::size_t archiveBytes) {
  // The broker decodes a record before it answers: allow a second per MiB beyond the base.
  return kPublishTimeout + std::chrono::milliseconds(archiveBytes / 1024);
}

std::optional<std::string> BrokerClient::Publish(const EventData& record, std::optional<std::chrono::milliseconds> timeout) {
  std::string archive = wire::ToArchive(record);
  const auto wait = timeout.value_or(PublishTimeout(archive.size()));
  auto reply = Request({wire::kPublish, std::move(archive)}, wait);
  if (!reply) return std::string(kNoAnswer);
  if (!reply->empty() && (*reply)[0] == wire::kUntaken) {
    return std::string(kUntaken) + (reply->size() > 1 ? ": " + (*reply)[1] : std::string());
  }
  if (reply->empty() || (*reply)[0] != wire::kOk) {
    return reply->size() > 1 ? (*reply)[1] : std::string("refused");
  }
  return std::nullopt;
}

bool BrokerClient::Subscribe(const std::string& fullName, std::chrono::milliseconds timeout) {
  auto reply = Request({wire::kSubscribe, fullName}, timeout);
  return reply && !reply->empty() && (*reply)[0] == wire::kOk;
}

std::unique_ptr<EventData> BrokerClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (state_->events.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto message = state_->link->Receive(left);
    if (!message) return nullptr;
    if (message->size() == 2 && (*message)[0] == wire::kEvent) {
      if (auto record = wire::FromArchive((*message)[1], nullptr)) state_->events.push_back(std::move(record));
    }
  }
  auto record = std::move(state_->events.front());
  state_->events.pop_front();
  return record;
}

}  // namespace relaybus
