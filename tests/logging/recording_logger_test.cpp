#include "recording_logger.h"

#include <gtest/gtest.h>

namespace {

using ovx::testing::RecordingLogger;

TEST(RecordingLoggerTest, RecordsFormattedLinesThroughTheLoggerSlots) {
  RecordingLogger logger;
  CLogger& asLogger = logger;
  asLogger.LogMsg(200, u"File %ws added (%d)", u"C:\\a.txt", 3);
  asLogger.LogMsg(210, u"bad %q");
  asLogger.LogEvent(180, u"Enter %ws", u"ParseData");
  asLogger.LogMsgNarrowArg(200, u"narrow [%ws]", "text");

  ASSERT_EQ(logger.Lines().size(), 4u) << logger.Dump();
  EXPECT_EQ(logger.CountExact("File C:\\a.txt added (3)", 200), 1u);
  EXPECT_EQ(logger.CountExact("Exception in LogMsg", 210), 1u);
  EXPECT_EQ(logger.Find("Enter ParseData", 0, 180), 2u);
  EXPECT_EQ(logger.CountExact("narrow [text]"), 1u);
  EXPECT_EQ(logger.Find("Enter", 3), RecordingLogger::npos);
  EXPECT_EQ(logger.GetLevel(), 0);  // no library behind it
  logger.Clear();
  EXPECT_TRUE(logger.Lines().empty());
}

}  // namespace
