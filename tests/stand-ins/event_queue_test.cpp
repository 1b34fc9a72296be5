// The broker's queue for subscribers in the host's own process: what waits for a subscriber
// that does not pull is bounded, publishers are refused until it pulls, and nothing accepted
// is lost.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "event_queue_service.h"
#include "framework/event_queue.h"
#include "xplat/event_signal.h"

extern "C" EventQueue* GetEventQueueInstance();

namespace {

std::unique_ptr<EventData> Record(const char16_t* type, const std::string& payload) {
  auto record = std::make_unique<EventData>(u"Test.Backlog", type, u"");
  record->SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
  return record;
}

// Pulls and releases everything waiting for the signal; how many records that was.
int Drain(EventQueue* queue, xplat::EventSignal* signal) {
  int pulled = 0;
  while (EventData* record = queue->PullEvent(signal)) {
    queue->ReleaseEvent(record);
    ++pulled;
  }
  return pulled;
}

TEST(EventQueueBacklog, ASubscriberThatDoesNotPullMakesPublishersWait) {
  EventQueue* queue = GetEventQueueInstance();
  auto signal = xplat::CreateEventSignal(u"SlowSubscriber");
  ASSERT_TRUE(queue->RegisterForEvent(u"Test.Backlog.Large", signal.get()));
  ASSERT_TRUE(queue->RegisterForEvent(u"Test.Backlog.Stop", signal.get()));
  const std::string megabyte(1 << 20, 'x');
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    auto record = Record(u"Large", megabyte);
    if (!queue->SendEvent(record.get())) break;
    ++accepted;
  }
  EXPECT_GT(accepted, 1);
  EXPECT_LT(accepted, 200) << "a subscriber that never pulls had 200 MB queued for it";
  EXPECT_EQ(queue->QueuedCount(), static_cast<std::uint32_t>(accepted));

  // A small record (a terminate event) still reaches the subscriber that is behind.
  auto stop = Record(u"Stop", "");
  EXPECT_TRUE(queue->SendEvent(stop.get()));

  // Once the subscriber pulls, publishing works again; every accepted record is there.
  EventData* first = queue->PullEvent(signal.get());
  ASSERT_NE(first, nullptr);
  queue->ReleaseEvent(first);
  auto again = Record(u"Large", megabyte);
  EXPECT_TRUE(queue->SendEvent(again.get()));
  EXPECT_EQ(1 + Drain(queue, signal.get()), accepted + 2);
  EXPECT_EQ(queue->QueuedCount(), 0U);

  queue->UnregisterForEvent(u"Test.Backlog.Large", signal.get());
  queue->UnregisterForEvent(u"Test.Backlog.Stop", signal.get());
}

TEST(EventQueueBacklog, ARecordLargerThanTheBoundStillReachesAnIdleSubscriber) {
  EventQueue* queue = GetEventQueueInstance();
  auto signal = xplat::CreateEventSignal(u"IdleSubscriber");
  ASSERT_TRUE(queue->RegisterForEvent(u"Test.Backlog.Huge", signal.get()));
  auto huge = Record(u"Huge", std::string(24 << 20, 'h'));
  EXPECT_TRUE(queue->SendEvent(huge.get()));
  EXPECT_EQ(Drain(queue, signal.get()), 1);
  queue->UnregisterForEvent(u"Test.Backlog.Huge", signal.get());
}

// Where the bounds of one subscriber's backlog lie: the bytes it holds, and the count of records
// up to which a small one still passes a backlog that is at its bytes.
TEST(EventQueueBacklog, ARecordIsTakenUpToTheBoundAndRefusedBeyond) {
  using Service = relaybus::EventQueueService;
  struct Case {
    const char* name;
    std::ptrdiff_t bytesPastBound;  // a large record: what the backlog would hold with it, past the bound
    std::size_t waiting;            // a small record: how many records wait already, the backlog at the bound
    bool accepted;
  };
  const Case cases[] = {
      {"bytes one below the bound", -1, 0, true},
      {"bytes exactly at the bound", 0, 0, true},
      {"bytes one past the bound", 1, 0, false},
      {"small record with one place left in the count", 0, Service::kMaxWaitingRecords - 1, true},
      {"small record with the count exactly at its bound", 0, Service::kMaxWaitingRecords, false},
  };
  EventQueue* queue = GetEventQueueInstance();
  const std::size_t emptyLarge = Service::HeldBytes(*Record(u"Large", ""));
  const std::size_t small = Service::HeldBytes(*Record(u"Small", ""));
  const auto large = [&](std::size_t held) { return Record(u"Large", std::string(held - emptyLarge, 'l')); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = xplat::CreateEventSignal(u"BoundedSubscriber");
    ASSERT_TRUE(queue->RegisterForEvent(u"Test.Backlog.Large", signal.get()));
    ASSERT_TRUE(queue->RegisterForEvent(u"Test.Backlog.Small", signal.get()));
    // The first record always fits: half the bound.
    std::size_t held = Service::kMaxWaitingBytes / 2;
    ASSERT_TRUE(queue->SendEvent(large(held).get()));
    std::size_t waiting = 1;
    std::unique_ptr<EventData> tested;
    if (c.waiting == 0) {
      tested = large(Service::kMaxWaitingBytes + c.bytesPastBound - held);
    } else {
      for (; waiting + 1 < c.waiting; ++waiting, held += small) ASSERT_TRUE(queue->SendEvent(Record(u"Small", "").get()));
      ASSERT_TRUE(queue->SendEvent(large(Service::kMaxWaitingBytes - held).get()));  // the bytes at their bound
      ++waiting;
      tested = Record(u"Small", "");
    }
    EXPECT_EQ(queue->SendEvent(tested.get()), c.accepted);
    EXPECT_EQ(static_cast<std::size_t>(Drain(queue, signal.get())), waiting + (c.accepted ? 1 : 0));
    queue->UnregisterForEvent(u"Test.Backlog.Large", signal.get());
    queue->UnregisterForEvent(u"Test.Backlog.Small", signal.get());
  }
}

}  // namespace
