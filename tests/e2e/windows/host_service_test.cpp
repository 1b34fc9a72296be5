// The host as the agent runs it on Windows: a service of the Service Control Manager, installed
// with `sc create`, started and stopped with `sc`. A stop control ends the module through the
// host's normal stop path, and the manager hears the host's exit code.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_suite.h"
#include "broker_client.h"
#include "broker_transport.h"

namespace {

using namespace std::chrono_literals;
using ovx::testing::Eventually;

constexpr auto kPatience = 20s;

class AgentService : public ovx::testing::AgentSuite {
 protected:
  std::vector<std::string> CommittedRegistry() const {
    std::vector<std::string> names;
    const auto state = Committed();
    if (!state.is_object() || !state.contains("registry")) return names;
    for (const auto& entry : state["registry"]["entries"]) {
      names.push_back(entry["keyName"].get<std::string>() + "|" + entry["valueName"].get<std::string>());
    }
    return names;
  }
};

TEST_F(AgentService, TheHostRunsAsAServiceAndAStopControlEndsItCleanly) {
  StartDriver();
  std::string why;
  ASSERT_TRUE(StartHostService(&why)) << why;
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << ModuleLog();

  relaybus::BrokerClient client(BrokerMachine());
  EventData record(u"OVX.Service", u"ApplyRegistryHardenPolicy", u"");
  record.Sender = u"OVX.Service";
  const std::string policy = R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"><value name="Run"/></key></policy>)";
  record.SetPayload(policy.data(), static_cast<std::uint32_t>(policy.size()));
  const auto error = client.Publish(record);
  ASSERT_FALSE(error.has_value()) << *error;
  const std::vector<std::string> registry{"\\Registry\\Machine\\SOFTWARE\\Contoso|Run"};
  ASSERT_TRUE(Eventually([&] { return CommittedRegistry() == registry; }, kPatience)) << ModuleLog();

  EXPECT_EQ(StopHostService(kPatience, &why), 0ul) << why << ModuleLog();
  // The module ended through its own stop path: the broker's door is closed with it.
  EXPECT_FALSE(relaybus::DoorExists(BrokerMachine()));
}

}  // namespace
