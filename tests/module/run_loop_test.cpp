// The run loop and its dispatch, driven through a scripted queue.
#include <gtest/gtest.h>

#include "fake_event_queue.h"
#include "module/hardening.h"
#include "recording_logger.h"
#include "module_fixture.h"
#include "test_machine.h"

namespace {

using ovx::testing::FakeEventQueue;
using ovx::testing::RecordingLogger;
using ovx::testing::TestMachine;

struct RunLoop : ovx::testing::ModuleTest {
  FakeEventQueue queue;

  void SetUp() override {
    MakeModule(&queue);
    module->SetWaitTimeout(50);
  }

  void TearDown() override { module.reset(); }  // unsubscribes from the queue while it exists

  // Runs the loop to its end and returns what it printed.
  std::string Run() {
    ::testing::internal::CaptureStdout();
    module->Execute();
    return ::testing::internal::GetCapturedStdout();
  }

  std::vector<WString> SentSubjects() const {
    std::vector<WString> subjects;
    for (const auto& record : queue.sent) {
      EXPECT_EQ(record->Source, u"OVX.Service");
      EXPECT_EQ(record->Type, u"RequestPolicy");
      EXPECT_EQ(record->Sender, u"Hardening");
      subjects.push_back(record->Subject);
    }
    return subjects;
  }
};

using ovx::testing::Occurrences;

TEST_F(RunLoop, ConstructionSubscribesToTerminateAndUpgradeAndLogsItsTraceLines) {
  ASSERT_EQ(constructionLog.size(), 2u);
  EXPECT_EQ(constructionLog[0].level, 180);
  EXPECT_EQ(constructionLog[0].Utf8(), "Enter Hardening::Hardening()");
  EXPECT_EQ(constructionLog[1].level, 180);
  EXPECT_EQ(constructionLog[1].Utf8(), "Exit Hardening::Hardening()");
  ASSERT_EQ(queue.calls.size(), 2u);
  EXPECT_EQ(queue.calls[0].operation, "register");
  EXPECT_EQ(queue.calls[0].name, u"OVX.Service.TerminateThread");
  EXPECT_EQ(queue.calls[1].operation, "register");
  EXPECT_EQ(queue.calls[1].name, u"OVX.Upgrade.Hardening");
}

TEST_F(RunLoop, SubscribesRequestsBothPoliciesAndIgnoresWhatItDoesNotKnow) {
  queue.Push(u"ovx.service", u"TerminateThread");  // differs only in case
  queue.Push(u"Other", u"ApplyFileHardenPolicy");
  queue.Push(u"OVX.Service", u"RequestPolicy");
  queue.Push(u"OVX.Service", u"TerminateThread");
  const std::string out = Run();

  EXPECT_EQ(queue.Count("register", u"OVX.Service.ApplyFileHardenPolicy"), 1u);
  EXPECT_EQ(queue.Count("register", u"OVX.Service.UpdatePolicy"), 1u);
  EXPECT_EQ(queue.Count("register", u"OVX.Service.ApplyRegistryHardenPolicy"), 1u);
  const std::vector<WString> expected{u"OVX.Service.ApplyFileHardenPolicy", u"OVX.Service.ApplyRegistryHardenPolicy"};
  EXPECT_EQ(SentSubjects(), expected);
  // Every record is handed back, and each pass ends with the console line.
  EXPECT_EQ(queue.Count("release", u"ovx.service.TerminateThread"), 1u);
  EXPECT_EQ(queue.Count("release", u"Other.ApplyFileHardenPolicy"), 1u);
  EXPECT_EQ(queue.Count("release", u"OVX.Service.RequestPolicy"), 1u);
  EXPECT_EQ(queue.Count("release", u"OVX.Service.TerminateThread"), 1u);
  EXPECT_EQ(Occurrences(out, "**** Running Hardening Thread ****\n"), 4u);
  EXPECT_EQ(log->CountExact("Execute: Received TERMINATE_THREAD event", 200), 1u) << log->Dump();
  EXPECT_FALSE(log->Contains("notification"));
  EXPECT_EQ(log->Lines().front().Utf8(), "Enter Execute()");
  EXPECT_EQ(log->Lines().back().Utf8(), "Exit Execute()");
}

TEST_F(RunLoop, UpdatePolicyAsksAgainOnceEachFilePolicyFirstWithoutLoggingFailures) {
  queue.Push(u"OVX.Service", u"UpdatePolicy");
  queue.Push(u"OVX.Service", u"TerminateThread");
  queue.acceptSendAtAttempt = 1;
  Run();
  const std::vector<WString> expected{u"OVX.Service.ApplyFileHardenPolicy", u"OVX.Service.ApplyRegistryHardenPolicy",
                                      u"OVX.Service.ApplyFileHardenPolicy", u"OVX.Service.ApplyRegistryHardenPolicy"};
  EXPECT_EQ(SentSubjects(), expected);
  EXPECT_EQ(log->CountExact("Received UpdatePolicy notification.", 200), 1u);
}

TEST_F(RunLoop, UpdatePolicyRequestsAreSingleAttemptsWhoseFailuresAreNotLogged) {
  queue.Push(u"OVX.Service", u"UpdatePolicy");
  queue.Push(u"OVX.Service", u"TerminateThread");
  queue.refuseSendsFromAttempt = 3;  // the start-up requests pass, the two of UpdatePolicy fail
  Run();
  EXPECT_EQ(queue.Count("send", u"OVX.Service.RequestPolicy"), 4u);
  EXPECT_FALSE(log->Contains("Unable to request policy")) << log->Dump();
}

TEST_F(RunLoop, UpgradeEventStopsAndNamesThisModule) {
  queue.Push(u"OVX.Upgrade", u"SomethingElse");
  Run();
  EXPECT_EQ(log->CountExact("Execute: Received Upgrade Module event Hardening", 200), 1u) << log->Dump();
  EXPECT_EQ(queue.Count("release", u"OVX.Upgrade.SomethingElse"), 1u);
}

TEST_F(RunLoop, FailedSubscriptionStillTriesTheThirdAndRequestsNothing) {
  queue.refuseRegistrationOf = u"OVX.Service.UpdatePolicy";
  const std::string out = Run();
  EXPECT_EQ(queue.Count("register", u"OVX.Service.ApplyRegistryHardenPolicy"), 1u);
  EXPECT_TRUE(queue.sent.empty());
  EXPECT_EQ(out, "");
  const auto critical = log->Find("ERROR: Hardening unable to register for events - terminating", 0, 250);
  ASSERT_NE(critical, RecordingLogger::npos) << log->Dump();
  EXPECT_EQ(log->Lines().at(critical + 1).Utf8(), "Exit Execute()");
}

TEST_F(RunLoop, MissingRecordAfterAWakeLogsAndStartsTheNextPassWithoutConsoleLine) {
  queue.pending.push_back(nullptr);  // a wake whose pull hands over nothing
  queue.Push(u"OVX.Service", u"TerminateThread");
  const std::string out = Run();
  EXPECT_EQ(log->CountExact("ERROR: PullEvent returned no event data", 210), 1u) << log->Dump();
  EXPECT_EQ(Occurrences(out, "**** Running Hardening Thread ****\n"), 1u);
}

TEST_F(RunLoop, FilePolicyIsFollowedByBothCommitsEvenWhenTheFirstFails) {
  // No driver on this machine: both commits fail to open the device, in order.
  queue.pending.push_back(PolicyRecord(u"ApplyFileHardenPolicy", "<policy><file filename=\"C:\\a.txt\"/></policy>"));
  queue.Push(u"OVX.Service", u"TerminateThread");
  Run();
  const auto notified = log->Find("Received file hardening policy notification.", 0, 200);
  const auto files = log->Find("Enter DoFileHardening", notified);
  const auto directories = log->Find("Enter DoDirectoryHardening", files);
  ASSERT_NE(directories, RecordingLogger::npos) << log->Dump();
  EXPECT_NE(log->Find("Error opening ovx.sys", files, 250), RecordingLogger::npos);
}

TEST_F(RunLoop, RegistryPolicyThatFailsToParseIsNotCommitted) {
  queue.pending.push_back(PolicyRecord(u"ApplyRegistryHardenPolicy", "<policy><key/></policy>"));
  queue.Push(u"OVX.Service", u"TerminateThread");
  Run();
  EXPECT_TRUE(log->Contains("Received registry hardening policy notification.", 200));
  EXPECT_FALSE(log->Contains("Enter DoRegistryHardening")) << log->Dump();
}

}  // namespace
