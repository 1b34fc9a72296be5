// Contract tests of the event log and debugger output calls. What they leave behind can only be
// read on the emulated machine (eventlog.jsonl, debug.log): the suite EventLogEmulation checks it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "scoped_variable.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;

TEST(EventLog, ASourceReportsEventsUntilItIsDeregistered) {
  TestMachine machine;
  HANDLE source = RegisterEventSourceW(nullptr, u"QVAgent");
  ASSERT_NE(source, nullptr);
  const WCHAR* strings[] = {u"Wrong version of quillog.dll is being used."};
  EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 2, 7, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST(EventLog, InvalidHandlesAreRefused) {
  TestMachine machine;
  HANDLE source = RegisterEventSourceW(nullptr, u"QVAgent");
  ASSERT_TRUE(DeregisterEventSource(source));
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), source}) {
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(handle, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(EventLog, InjectedFaultsFailTheCalls) {
  TestMachine machine;
  {
    faults::ScopedFault fault({"RegisterEventSourceW", ERROR_ACCESS_DENIED, u"qvagent"});
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"QVAgent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  HANDLE source = RegisterEventSourceW(nullptr, u"QVAgent");
  ASSERT_NE(source, nullptr);
  {
    faults::ScopedFault fault({"ReportEventW", ERROR_NOT_ENOUGH_MEMORY});
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  EXPECT_TRUE(DeregisterEventSource(source));
}

// What the emulated machine keeps of the calls.
class EventLogEmulation : public ::testing::Test {
 protected:
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    std::istringstream lines(machine_.ReadFileText("eventlog.jsonl"));
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    return events;
  }
  TestMachine machine_;
};

TEST_F(EventLogEmulation, EachReportIsOneJsonLine) {
  HANDLE source = RegisterEventSourceW(nullptr, u"QVAgent");
  ASSERT_NE(source, nullptr);
  const WCHAR* strings[] = {u"first \"quoted\"\nline", u"Gr\u00FC\u00DFe \U0001F600", nullptr};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 1, nullptr, 3, 0, strings, nullptr));
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0xC0000005u, nullptr, 0, 0, nullptr, nullptr));
  ASSERT_TRUE(DeregisterEventSource(source));

  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["source"], "QVAgent");
  EXPECT_EQ(events[0]["type"], 1);
  EXPECT_EQ(events[0]["category"], 3);
  EXPECT_EQ(events[0]["id"], 1);
  EXPECT_EQ(events[0]["strings"],
            nlohmann::json::array({"first \"quoted\"\nline", "Gr\u00FC\u00DFe \U0001F600", ""}));
  EXPECT_TRUE(events[0]["time"].is_string());
  EXPECT_EQ(events[1]["type"], 2);
  EXPECT_EQ(events[1]["id"], 0xC0000005u);
  EXPECT_EQ(events[1]["strings"], nlohmann::json::array());
}

TEST_F(EventLogEmulation, DebuggerOutputIsAppendedAsWritten) {
  OutputDebugStringW(u"Wrong version");
  OutputDebugStringW(u"\n");
  OutputDebugStringW(u"\u00E9t\u00E9");
  OutputDebugStringW(u"");
  OutputDebugStringW(nullptr);
  EXPECT_EQ(machine_.ReadFileText("debug.log"), "Wrong version\n\u00E9t\u00E9");
}

TEST_F(EventLogEmulation, WithoutAMachineSourcesCannotBeRegistered) {
  {
    ovx::testing::ScopedVariable noMachine("OVX_MACHINE", nullptr);
    SetLastError(0);
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"QVAgent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    OutputDebugStringW(u"dropped");  // goes nowhere, and does not fail
  }
  EXPECT_EQ(machine_.ReadFileText("debug.log"), "");
}

TEST_F(EventLogEmulation, OnlyTheLocalMachineHasALog) {
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"QVAgent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE local = RegisterEventSourceW(u"", u"QVAgent");
  EXPECT_NE(local, nullptr);
  EXPECT_TRUE(DeregisterEventSource(local));
}

}  // namespace
