/*
 * Checks the event record and the module base against a fake event queue on a test machine: how
 * the record is built and cleared, how a module registers and unregisters event names, how
 * SendEvent retries within its timeout, how sends and posts hand the queue a payload copy ending
 * in a zero, how waiting and the default run loop react to pending records, and how the event
 * signal behaves with and without a kernel event. Most tests build a BoundModule, act through the
 * module, then read back the calls the fake queue recorded, with their names and times.
 */
#include <chrono>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "fake_event_queue.h"
#include "framework/ovx_module.h"
#include "platform/faults.h"
#include "test_machine.h"

namespace {

using ovx::testing::FakeEventQueue;
using ovx::testing::TestMachine;
using Clock = std::chrono::steady_clock;

// A module bound to a fake queue from its construction on.
struct BoundModule {
  TestMachine machine;
  FakeEventQueue queue;
  // Declared after machine and queue, so it is built after them and destroyed before them.
  // Resetting it early, as the unregister test does, lets the queue record what the module's
  // destructor does.
  std::unique_ptr<OVXModule> module = std::make_unique<OVXModule>(u"Hardening", queue);
};

TEST(EventDataTest, ThreeTextConstructorKeepsTextUpToFirstNul) {
  // The explicit lengths 12 and 6 put a NUL inside each WString. The record keeps only the text
  // before it, so "OVX\0.Service" becomes "OVX" and "Type\0x" becomes "Type".
  EventData record(WString(u"OVX\0.Service", 12), WString(u"Type\0x", 6), u"Subject");
  EXPECT_EQ(record.Source, u"OVX");
  EXPECT_EQ(record.Type, u"Type");
  EXPECT_EQ(record.Subject, u"Subject");
}

TEST(EventDataTest, ClearReleasesPayloadAndEntriesAndRestoresDefaults) {
  EventData record(u"a", u"b", u"c");
  const char bytes[] = "payload";
  record.SetPayload(bytes, 7);
  record.Entries.push_back({1, u"x", u"y"});
  record.CodeA = 7;
  record.CodeB = 9;
  record.Value = 3;
  record.Sender = u"s";
  record.Clear();
  EXPECT_EQ(record.Payload, nullptr);
  EXPECT_EQ(record.PayloadLength, 0u);
  EXPECT_TRUE(record.Entries.empty());
  // Clear sets both codes to 2, while Value goes back to 0.
  EXPECT_EQ(record.CodeA, 2);
  EXPECT_EQ(record.CodeB, 2);
  EXPECT_EQ(record.Value, 0u);
  EXPECT_TRUE(record.Source.empty() && record.Type.empty() && record.Sender.empty() && record.Subject.empty());
}

TEST(ModuleBaseTest, DestructionUnregistersBaseNamesTwiceAndOthersOncePerRegistration) {
  BoundModule bound;
  EXPECT_EQ(bound.queue.Count("register", u"OVX.Service.TerminateThread"), 1u);
  EXPECT_EQ(bound.queue.Count("register", u"OVX.Upgrade.Hardening"), 1u);
  EXPECT_TRUE(bound.module->RegisterForEvent(u"OVX.Service.ApplyFileHardenPolicy"));
  EXPECT_TRUE(bound.module->RegisterForEvent(u"OVX.Service.ApplyFileHardenPolicy"));
  bound.module.reset();
  // Each base name was registered once at construction, yet it is unregistered twice. The name the
  // test registered twice is unregistered twice, once per registration.
  EXPECT_EQ(bound.queue.Count("unregister", u"OVX.Service.TerminateThread"), 2u);
  EXPECT_EQ(bound.queue.Count("unregister", u"OVX.Upgrade.Hardening"), 2u);
  EXPECT_EQ(bound.queue.Count("unregister", u"OVX.Service.ApplyFileHardenPolicy"), 2u);
}

TEST(ModuleBaseTest, WithoutQueueRegistrationFailsButNameIsRecorded) {
  TestMachine machine;
  OVXModule module(u"Hardening");
  // With no queue, registration reports failure, but the name is still appended after the two base
  // names.
  EXPECT_EQ(module.Broker->Queue, nullptr);
  EXPECT_FALSE(module.RegisterForEvent(u"OVX.Service.UpdatePolicy"));
  const std::list<WString> expected{u"OVX.Service.TerminateThread", u"OVX.Upgrade.Hardening",
                                    u"OVX.Service.UpdatePolicy"};
  EXPECT_EQ(module.Subscriptions, expected);
  EXPECT_FALSE(module.HasPendingEvent());
  EXPECT_EQ(module.PullEvent(), nullptr);
  EXPECT_FALSE(module.PostEvent(u"OVX.Service.X", 0, nullptr, 1));
}

struct SendCase {
  std::uint32_t timeout;
  // 0 is mapped to attempt 1000 at the first line of the test, so no attempt succeeds within the
  // timeouts used.
  unsigned acceptAt;  // attempt that succeeds; 0: none
  unsigned expectedAttempts;
  bool expectedResult;
};
std::string Name(const SendCase& c) {
  return "Timeout" + std::to_string(c.timeout) + "AcceptAt" + std::to_string(c.acceptAt);
}
void PrintTo(const SendCase& c, std::ostream* out) { *out << Name(c); }

class SendEventTest : public ::testing::TestWithParam<SendCase> {};

// Attempts follow whole seconds of the timeout, with at least one. For example, 1999 gives one
// attempt, 2000 gives two, and 30000 with acceptance at attempt 5 stops after five. Gaps between
// attempts must fall between 990 and 1500 ms.
TEST_P(SendEventTest, MakesOneAttemptPerSecondOfTimeoutOneSecondApart) {
  const SendCase& c = GetParam();
  BoundModule bound;
  bound.queue.acceptSendAtAttempt = c.acceptAt == 0 ? 1000 : c.acceptAt;
  EventData request(u"OVX.Service", u"RequestPolicy", u"OVX.Service.ApplyFileHardenPolicy");
  request.Sender = u"Somebody";
  EXPECT_EQ(bound.module->SendEvent(&request, c.timeout), c.expectedResult);
  // SendEvent overwrites whatever sender the caller set with the module's own name.
  EXPECT_EQ(request.Sender, u"Hardening");
  std::vector<Clock::time_point> attempts;
  for (const auto& call : bound.queue.calls) {
    if (call.operation == "send") attempts.push_back(call.at);
  }
  ASSERT_EQ(attempts.size(), c.expectedAttempts);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]);
    EXPECT_GE(gap.count(), 990) << "attempt " << i;
    EXPECT_LT(gap.count(), 1500) << "attempt " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SendEventTest,
                         ::testing::Values(SendCase{0, 0, 1, false}, SendCase{1999, 0, 1, false},
                                           SendCase{2000, 0, 2, false}, SendCase{2000, 1, 1, true},
                                           SendCase{30000, 5, 5, true}),
                         [](const auto& tested) { return Name(tested.param); });

TEST(ModuleBaseTest, SendGivesQueueAZeroTerminatedPayloadCopy) {
  BoundModule bound;
  EventData record(u"OVX.Service", u"X", u"");
  const char bytes[] = {'a', 'b', 'c'};
  record.SetPayload(bytes, 3);
  const std::uint8_t* original = record.Payload;
  ASSERT_TRUE(bound.module->SendEvent(&record, 0));
  // The record now points at the copy that was handed to the queue, not at the buffer SetPayload
  // made.
  EXPECT_NE(record.Payload, original);
  ASSERT_EQ(bound.queue.sentPayloadTerminated.size(), 1u);
  EXPECT_TRUE(bound.queue.sentPayloadTerminated[0]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Payload), 3), "abc");
}

// The copy for the queue holds one byte more than the length; at the 32-bit limit there is no
// room for it, so nothing is copied or sent and the record keeps what it holds.
TEST(ModuleBaseTest, APayloadLengthWithoutRoomForTheTerminatorIsRefused) {
  BoundModule bound;
  constexpr std::uint32_t kLimit = 0xFFFFFFFFu;
  EventData record(u"OVX.Service", u"X", u"");
  const char bytes[] = {'a', 'b', 'c'};
  record.SetPayload(bytes, 3);
  std::uint8_t* const original = record.Payload;
  // Only the length changes, not the buffer. SendEvent must refuse before it allocates length + 1,
  // which would wrap to 0.
  record.PayloadLength = kLimit;
  EXPECT_FALSE(bound.module->SendEvent(&record, 0));
  EXPECT_EQ(record.Payload, original);
  EXPECT_EQ(record.PayloadLength, kLimit);
  // Set back to the three bytes the record actually holds before the record is used further.
  record.PayloadLength = 3;

  EXPECT_FALSE(bound.module->PostEvent(u"OVX.Service.X", kLimit, bytes, 1));
  EXPECT_EQ(bound.queue.Count("send", u"OVX.Service.X"), 0u);
}

TEST(ModuleBaseTest, InterruptionDuringThePauseLeavesSendEvent) {
  BoundModule bound;
  // Every attempt is refused, so after its first send the sender sits in the one-second pause.
  bound.queue.acceptSends = false;
  bound.queue.acceptSendAtAttempt = 1000;
  bool interrupted = false;
  Clock::time_point interruptedAt;
  boost::thread sender([&] {
    EventData request(u"OVX.Service", u"RequestPolicy", u"");
    try {
      bound.module->SendEvent(&request, 30000);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // The 200 ms wait lands inside that first pause, which is why only one send is recorded.
  boost::this_thread::sleep_for(boost::chrono::milliseconds(200));
  interruptedAt = Clock::now();
  sender.interrupt();
  sender.join();
  EXPECT_TRUE(interrupted);
  // The pause is an interruption point, so the thread leaves well before the next attempt would
  // come.
  EXPECT_LT(Clock::now() - interruptedAt, std::chrono::milliseconds(500));
  EXPECT_EQ(bound.queue.Count("send", u"OVX.Service.RequestPolicy"), 1u);
}

struct PostCase {
  WString fullName;
  WString source;
  WString type;
};

TEST(ModuleBaseTest, PostEventSplitsTheNameAtItsLastFullStop) {
  // A name with no full stop gives the whole name as both source and type.
  const PostCase cases[] = {
      {u"OVX.Service.ApplyFileHardenPolicy", u"OVX.Service", u"ApplyFileHardenPolicy"},
      {u"a.b.c.d", u"a.b.c", u"d"},
      {u"NoFullStop", u"NoFullStop", u"NoFullStop"},
  };
  for (const auto& c : cases) {
    BoundModule bound;
    const char bytes[] = "xy";
    // With length 0 the bytes are ignored and the sent record has no payload. The last argument
    // becomes CodeA.
    ASSERT_TRUE(bound.module->PostEvent(c.fullName, 0, bytes, 5));
    ASSERT_EQ(bound.queue.sent.size(), 1u);
    const EventData& sent = *bound.queue.sent[0];
    EXPECT_EQ(sent.Source, c.source);
    EXPECT_EQ(sent.Type, c.type);
    EXPECT_EQ(sent.CodeA, 5);
    EXPECT_EQ(sent.Sender, u"Hardening");
    EXPECT_EQ(sent.PayloadLength, 0u);
    EXPECT_EQ(sent.Payload, nullptr);
  }
}

TEST(ModuleBaseTest, PostEventCarriesPayloadWithTrailingZero) {
  BoundModule bound;
  // The literal "xy" holds three characters with its NUL, but only the length 2 is sent. The fake
  // queue reports whether a zero followed the payload.
  ASSERT_TRUE(bound.module->PostEvent(u"OVX.Service.X", 2, "xy", 0));
  EXPECT_EQ(bound.queue.sent[0]->PayloadLength, 2u);
  EXPECT_TRUE(bound.queue.sentPayloadTerminated[0]);
}

TEST(ModuleBaseTest, WaitForEventReturnsAtOnceWhenARecordIsPending) {
  BoundModule bound;
  bound.module->SetWaitTimeout(60000);
  bound.queue.Push(u"OVX.Service", u"X");
  // A pending record returns true at once, without waiting out the 60-second timeout.
  EXPECT_TRUE(bound.module->WaitForEvent());
}

TEST(ModuleBaseTest, SignalWithNothingPendingLeadsToAnotherFullWait) {
  BoundModule bound;
  bound.module->SetWaitTimeout(150);
  // The signal is set but nothing is pending, so WaitForEvent consumes the signal, waits the full
  // 150 ms again and returns false. The check at 140 ms leaves room for timer slack.
  bound.module->Signal->Set();
  const auto start = Clock::now();
  EXPECT_FALSE(bound.module->WaitForEvent());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
}

TEST(ModuleBaseTest, DefaultRunLoopStopsOnTerminateAfterOneMoreConsoleLine) {
  BoundModule bound;
  bound.module->SetWaitTimeout(50);
  // A terminate event from a source other than OVX.Service is released rather than obeyed.
  bound.queue.Push(u"Other.Source", u"TerminateThread");
  bound.queue.Push(u"OVX.Service", u"OVXModule");
  bound.queue.Push(u"OVX.Service", u"TerminateThread");
  ::testing::internal::CaptureStdout();
  bound.module->Execute();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the OVXModule event is printed, followed by the run line. Neither terminate record
  // produces output.
  EXPECT_EQ(out, "OVX.Service.OVXModule event/message received\n**** Running Hardening Thread ****\n");
  EXPECT_EQ(bound.queue.Count("release", u"Other.Source.TerminateThread"), 1u);
  EXPECT_EQ(bound.queue.Count("unregister", u"OVX.Service.OVXModule"), 1u);
}

TEST(EventSignalTest, SignalWithoutKernelEventFailsAtOnce) {
  TestMachine machine;
  // CreateEventW fails with ERROR_NOT_ENOUGH_MEMORY, so the signal holds no kernel event.
  platform::faults::ScopedFault fault({"CreateEventW", platform::ERROR_NOT_ENOUGH_MEMORY});
  xplat::WinEventSignal signal(u"Hardening");
  EXPECT_FALSE(signal.HasEvent());
  EXPECT_FALSE(signal.Set());
  signal.Reset();
  const auto start = Clock::now();
  // Without an event, Wait returns false at once instead of blocking for the full 5000 ms.
  EXPECT_FALSE(signal.Wait(5000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(signal.Name(), u"Hardening");
}

TEST(EventSignalTest, AutomaticResetConsumesOneSignalling) {
  TestMachine machine;
  xplat::WinEventSignal signal(u"m");
  ASSERT_TRUE(signal.Set());
  // With automatic reset, one Set satisfies exactly one Wait, so the second Wait(0) finds the
  // signal cleared.
  EXPECT_TRUE(signal.Wait(0));
  EXPECT_FALSE(signal.Wait(0));
}

}  // namespace
