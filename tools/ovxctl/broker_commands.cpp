// publish and its shorthands, and status: the commands that talk to the running processes.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>

#include "broker_client.h"
#include "broker_transport.h"
#include "broker_wire.h"
#include "driver/driver_contract.h"
#include "ovxctl.h"
#include "platform/agent/places.h"
#include "platform/device.h"
#include "platform/handles.h"
#include "platform/text.h"

namespace ovxctl {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingTimeout = 1000ms;

// The host makes the endpoint when it opens the broker and removes it when it closes it.
bool EndpointExists(const fs::path& root) { return relaybus::DoorExists(root); }

// Nothing when the broker answers, else why not. A missing endpoint is known at once; a stale
// one (the host died) only by waiting for an answer that does not come.
std::optional<std::string> BrokerUnreachable(const fs::path& root) {
  if (!EndpointExists(root)) return "no endpoint at " + relaybus::DoorAddress(root) + " (is ovx-host running?)";
  relaybus::BrokerClient client(root);
  if (!client.Ping(kPingTimeout)) {
    return "no answer at " + relaybus::DoorAddress(root) + " within " +
           std::to_string(kPingTimeout.count()) + " ms (is ovx-host running?)";
  }
  return std::nullopt;
}

void RenderPublish(const json& result) {
  if (!result["published"].get<bool>()) return;  // the reason went to stderr
  std::cout << "published " << result["event"].get<std::string>() << " (sender "
            << result["sender"].get<std::string>() << ", code " << result["code"].get<int>() << ", payload "
            << result["payloadBytes"].get<std::size_t>() << " bytes";
  if (!result["subject"].get<std::string>().empty()) std::cout << ", subject " << result["subject"].get<std::string>();
  std::cout << ")\n";
}

void RenderStatus(const json& result) {
  const json& broker = result["broker"];
  const json& driver = result["driver"];
  std::cout << "machine: " << result["machine"].get<std::string>() << "\n";
  if (broker["reachable"].get<bool>()) {
    std::cout << "broker:  reachable at " << broker["endpoint"].get<std::string>();
    if (broker.contains("figures")) {
      const json& figures = broker["figures"];
      std::cout << " (" << figures.value("peerSubscriptions", 0) << " peer subscriptions, "
                << figures.value("localSubscriptions", 0) << " local, " << figures.value("queuedRecords", 0)
                << " records queued)";
    }
    std::cout << "\n";
  } else {
    std::cout << "broker:  unreachable: " << broker["reason"].get<std::string>() << "\n";
  }
  const std::string socket = driver["socket"].get<std::string>();
  if (!driver["served"].get<bool>()) {
    std::cout << "driver:  not served (nothing accepts at " << socket << ")\n";
  } else if (!driver["answering"].get<bool>()) {
    std::cout << "driver:  not answering at " << socket << " (it takes connections but answered nothing within "
              << kDriverAnswerTimeoutMs << " ms)\n";
  } else {
    std::cout << "driver:  served at " << socket << "\n";
  }
  RenderModuleStatus(result);
}

}  // namespace

int Publish(const CommonOptions& common, const PublishOptions& options) {
  if (options.source.empty() || options.type.empty()) {
    Complain("a record needs a non-empty --source and --type");
    return kExitUsage;
  }
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  std::string payload;
  if (!options.payloadFile.empty()) {
    auto bytes = ReadWholeFile(options.payloadFile);
    if (!bytes) {
      Complain("cannot read payload file " + options.payloadFile);
      return kExitUsage;
    }
    payload = std::move(*bytes);
  }

  EventData record(platform::FromUtf8(options.source), platform::FromUtf8(options.type),
                   platform::FromUtf8(options.subject));
  record.Sender = options.sender.empty() ? record.Source : platform::FromUtf8(options.sender);
  record.CodeA = options.code;
  json result = {
      {"machine", machine->root.string()},
      {"endpoint", relaybus::DoorAddress(machine->root)},
      {"event", platform::ToUtf8(record.Source) + "." + platform::ToUtf8(record.Type)},
      {"source", platform::ToUtf8(record.Source)},
      {"type", platform::ToUtf8(record.Type)},
      {"subject", platform::ToUtf8(record.Subject)},
      {"sender", platform::ToUtf8(record.Sender)},
      {"code", record.CodeA},
      {"payloadBytes", payload.size()},
  };

  std::optional<std::string> error;
  bool untaken = false;  // the broker has the record, but nobody subscribed to its name took it
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    error = "payload too large for a record (" + std::to_string(payload.size()) + " bytes)";
  } else {
    record.SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
    // The broker drops what exceeds its limit without an answer: refuse it here, with the reason.
    if (const std::size_t size = relaybus::wire::ToArchive(record).size();
        size > static_cast<std::size_t>(relaybus::wire::kMaxMessageBytes)) {
      error = "record too large for the broker (" + std::to_string(size) + " bytes archived, at most " +
              std::to_string(relaybus::wire::kMaxMessageBytes) + ")";
    } else if (!EndpointExists(machine->root)) {
      error = "broker unreachable: no endpoint at " + result["endpoint"].get<std::string>() + " (is ovx-host running?)";
    } else {
      relaybus::BrokerClient client(machine->root);
      error = client.Publish(record);
      if (error && *error == relaybus::BrokerClient::kNoAnswer) {
        // A busy broker may answer late; only one that does not answer a hello is unreachable.
        if (auto unreachable = BrokerUnreachable(machine->root)) {
          error = "broker unreachable: " + *unreachable;
        } else {
          error = "the broker is running but did not confirm the record in time; it may still be delivered";
        }
      } else if (error && relaybus::BrokerClient::Untaken(*error)) {
        untaken = true;
      } else if (error) {
        error = "the broker refused the record: " + *error;
      }
    }
  }
  result["published"] = !error.has_value();
  if (error) {
    result["error"] = *error;
    Complain((untaken ? "not delivered: " : "cannot publish ") + result["event"].get<std::string>() + ": " + *error);
  }
  Print(common, result, RenderPublish);
  if (untaken) return kExitUntaken;
  return error ? kExitFailed : kExitOk;
}

int Status(const CommonOptions& common, std::chrono::seconds stallAfter) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  const auto unreachable = BrokerUnreachable(machine->root);
  const DriverReach driver = ProbeDriver();
  json broker = {{"endpoint", relaybus::DoorAddress(machine->root)}, {"reachable", !unreachable}};
  if (unreachable) {
    broker["reason"] = *unreachable;
  } else if (auto figures = relaybus::BrokerClient(machine->root).Status(kPingTimeout)) {
    const json parsed = json::parse(*figures, nullptr, false);
    if (parsed.is_object()) broker["figures"] = parsed;
  }
  json result = {
      {"machine", machine->root.string()},
      {"broker", broker},
      {"driver",
       {{"device", platform::ToUtf8(ovxdriver::kDeviceName)},
        {"socket", platform::agent::DeviceServedAt(ovxdriver::kDeviceShortName)},
        {"served", driver.served},
        {"answering", driver.answering}}},
  };
  const bool moduleWell = AddModuleStatus(*machine, result, stallAfter);
  Print(common, result, RenderStatus);
  return !unreachable && driver.answering && moduleWell ? kExitOk : kExitFailed;
}

}  // namespace ovxctl
