#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/agent_keys.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/guarded_call.h"
#include "platform/text.h"
#include "recording_sink.h"
#include "test_machine.h"

namespace {

using ovx::testing::RecordedSinkCallTexts;
using ovx::testing::RecordedWrites;
using ovx::testing::TestMachine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kLibraryPath[] = "C:\\Windows\\System32\\quillog.dll";
const std::string kAgentKeySection = ovx::testing::MachineKeyLine(kAgentKey) + "\r\n";
constexpr char kNotFoundLine[] = "quillog.dll not found.  Logging is disabled.\n";
constexpr char kNoFactoryLine[] = "quillog.dll!GetQuillogInstance() not found.  Logging is disabled.\n";
constexpr char kWrongVersion[] = "Wrong version of quillog.dll is being used.";

std::string RegString(const std::string& name, const std::string& value) {
  return "\"" + name + "\"=\"" + value + "\"\r\n";
}

// Every Write as "level text", the module name checked on the way.
std::vector<std::string> Writes(const char16_t* moduleName = u"Hardening") {
  std::vector<std::string> lines;
  for (const auto& call : RecordedWrites()) {
    EXPECT_TRUE(call.hasModule && call.module == moduleName) << call.Describe();
    lines.push_back(std::to_string(call.level) + " " + (call.hasText ? platform::ToUtf8(call.text) : "<null>"));
  }
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingSinkReset();
    platform::faults::ClearAll();
  }
  void TearDown() override {
    platform::faults::ClearAll();
    RecordingSinkReset();
  }

  void InstallRecordingSink() { machine.InstallLibrary("librecording_sink.so", kLibraryPath); }

  // Builds the logger with standard output captured into `console`.
  std::unique_ptr<CLogger> Make(const char16_t* moduleName = u"Hardening") {
    ::testing::internal::CaptureStdout();
    auto logger = std::make_unique<CLogger>(moduleName);
    console = ::testing::internal::GetCapturedStdout();
    return logger;
  }

  // Builds the logger over the recording library and forgets the construction's calls.
  std::unique_ptr<CLogger> MakeWorking(const char16_t* moduleName = u"Hardening") {
    InstallRecordingSink();
    auto logger = Make(moduleName);
    RecordingSinkReset();
    return logger;
  }

  // Runs every operation that would reach the library; none of them may.
  static void ExerciseEverything(CLogger& logger) {
    logger.LogMsg(250, u"message %d", 1);
    logger.LogEvent(250, u"event %d", 2);
    logger.LogMsgNarrowArg(250, u"%ws", "narrow");
    logger.LogNarrowText(250, u"", "narrow text");
    platform::SetLastError(5);
    logger.LogLastError(250, u"last error");
    logger.LogSystemError(250, 5, u"system error");
  }

  TestMachine machine;
  std::string console;
};

TEST_F(LoggerTest, MissingLibraryTurnsLoggingOffForGood) {
  // The settings would raise the level if they were read; they must not be.
  machine.WriteRegistry(kAgentKeySection + RegString("LogLevelOverride", "all"));
  auto logger = Make();
  EXPECT_EQ(console, kNotFoundLine);
  EXPECT_TRUE(logger->IsSuppressed());

  ExerciseEverything(*logger);
  logger->SetLevel(190);
  logger->SetOverrideFlag(true);
  logger->SetLibraryOption32(3);
  logger->SetLibraryOption8(4);
  EXPECT_EQ(logger->GetLevel(), 0);
  EXPECT_FALSE(logger->GetOverrideFlag());
  EXPECT_EQ(logger->GetLibraryOption32(), 0u);
  EXPECT_EQ(logger->GetLibraryOption8(), 0);
  EXPECT_EQ(logger->GetLibraryText(), u"");
  EXPECT_THAT(RecordedSinkCallTexts(), IsEmpty());
  EXPECT_EQ(machine.ReadFileText("debug.log"), "");
  EXPECT_EQ(machine.ReadFileText("eventlog.jsonl"), "");
}

struct FactoryCase {
  const char* name;
  const char* library;                        // built name installed as quillog.dll
  std::optional<platform::faults::Fault> fault;
  std::string console;
  bool eventLogged;
};

TEST_F(LoggerTest, MissingFactoryIsReportedOnceAndTurnsLoggingOff) {
  using platform::faults::Fault;
  const FactoryCase cases[] = {
      {"library without the export", "libquillog_without_factory.so", std::nullopt, kNoFactoryLine, true},
      {"export not found", "librecording_sink.so",
       Fault{"GetProcAddress", platform::ERROR_PROC_NOT_FOUND, u"GetQuillogInstance"}, kNoFactoryLine, true},
      {"event source cannot be registered", "libquillog_without_factory.so",
       Fault{"RegisterEventSourceW", platform::ERROR_ACCESS_DENIED},
       std::string("Could not register the event source.") + kNoFactoryLine, false},
      {"event cannot be reported", "libquillog_without_factory.so",
       Fault{"ReportEventW", platform::ERROR_ACCESS_DENIED},
       std::string("Could not report the event.") + kNoFactoryLine, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine caseMachine;
    RecordingSinkReset();
    caseMachine.InstallLibrary(c.library, kLibraryPath);
    if (c.fault) platform::faults::Inject(*c.fault);
    auto logger = Make();
    platform::faults::ClearAll();

    EXPECT_EQ(console, c.console);
    EXPECT_EQ(caseMachine.ReadFileText("debug.log"), std::string(kWrongVersion) + "\n");
    const std::string events = caseMachine.ReadFileText("eventlog.jsonl");
    if (c.eventLogged) {
      EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
      EXPECT_NE(events.find("QVAgent"), std::string::npos) << events;
      EXPECT_NE(events.find(kWrongVersion), std::string::npos) << events;
    } else {
      EXPECT_EQ(events, "");
    }

    EXPECT_TRUE(logger->IsSuppressed());
    ExerciseEverything(*logger);
    EXPECT_EQ(logger->GetLevel(), 0);
    EXPECT_THAT(RecordedSinkCallTexts(), IsEmpty());
  }
}

TEST_F(LoggerTest, EventLogEntryCarriesTypeCategoryAndIdentifier) {
  machine.InstallLibrary("libquillog_without_factory.so", kLibraryPath);
  auto logger = Make();
  const auto event = nlohmann::json::parse(machine.ReadFileText("eventlog.jsonl"));
  EXPECT_EQ(event["source"], "QVAgent");
  EXPECT_EQ(event["type"], 1);  // EVENTLOG_ERROR_TYPE
  EXPECT_EQ(event["category"], 0);
  EXPECT_EQ(event["id"], 1);
  EXPECT_EQ(event["strings"], nlohmann::json::array({kWrongVersion}));
}

struct OverrideCase {
  const char* name;
  std::string registry;  // body of registry.reg
  std::vector<std::string> calls;
  bool readOnlyKey = false;  // the agent key's access list grants reading alone (from then on)
};

TEST_F(LoggerTest, LevelOverrideIsSentAfterClearingTheFlag) {
  const std::string key = kAgentKeySection;
  auto withLevel = [](const char* level) {
    return std::vector<std::string>{"SetOverrideFlag(false)", std::string("SetLevel(") + level + ")",
                                    "SetOverrideFlag(true)"};
  };
  const std::vector<std::string> untouched = {"SetOverrideFlag(false)"};
  const OverrideCase cases[] = {
      {"Diagnostic", key + RegString("LogLevelOverride", "Diagnostic"), withLevel("190")},
      {"all", key + RegString("LogLevelOverride", "all"), withLevel("1")},
      {"unknown name is normal", key + RegString("LogLevelOverride", "verbose"), withLevel("200")},
      {"upper case", key + RegString("LogLevelOverride", "TRACE"), withLevel("180")},
      {"blank not trimmed", key + RegString("LogLevelOverride", " trace"), withLevel("200")},
      {"always", key + RegString("LogLevelOverride", "Always"), withLevel("255")},
      {"maximum", key + RegString("LogLevelOverride", "maximum"), withLevel("254")},
      {"critical", key + RegString("LogLevelOverride", "CRITICAL"), withLevel("250")},
      {"error", key + RegString("LogLevelOverride", "error"), withLevel("210")},
      {"normal", key + RegString("LogLevelOverride", "Normal"), withLevel("200")},
      {"prefix of a name", key + RegString("LogLevelOverride", "diag"), withLevel("200")},
      {"type not examined", key + "\"LogLevelOverride\"=hex:74,00,72,00,61,00,63,00,65,00\r\n", withLevel("180")},
      {"1022 characters is read", key + RegString("LogLevelOverride", std::string(1022, 'x')), withLevel("200")},
      {"1023 characters is too long", key + RegString("LogLevelOverride", std::string(1023, 'x')), untouched},
      {"empty", key + RegString("LogLevelOverride", ""), untouched},
      {"missing value", key + RegString("Other", "trace"), untouched},
      {"missing key", "", untouched},
      // Opened with all access, a key that grants only reading is as a missing one: neither the
      // level nor the filter (which would drop this module's messages) is read. Last, as the key
      // stays so.
      {"key granting only reading", key + RegString("LogLevelOverride", "trace") + RegString("LogLevelFilter", "Other"),
       untouched, true},
  };
  InstallRecordingSink();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine.WriteRegistry(c.registry);
    if (c.readOnlyKey) machine.DenyWriteAccess("HKEY_LOCAL_MACHINE\\" + platform::ToUtf8(kAgentKey));
    RecordingSinkReset();
    auto logger = Make();
    EXPECT_EQ(console, "");
    EXPECT_EQ(RecordedSinkCallTexts(), c.calls);
    EXPECT_FALSE(logger->IsSuppressed());
  }
}

TEST_F(LoggerTest, OddSizedValueWithoutTerminatorIsReadWithinTheBuffer) {
  // 2047 bytes of data leave no whole NUL character in the 2048-byte buffer.
  std::string data;
  for (int i = 0; i < 2047; ++i) data += (i == 0 ? "" : ",") + std::string("41");
  machine.WriteRegistry(kAgentKeySection + "\"LogLevelOverride\"=hex:" + data + "\r\n" +
                        "\"LogLevelFilter\"=hex:" + data + "\r\n");
  InstallRecordingSink();
  auto logger = Make();
  EXPECT_THAT(RecordedSinkCallTexts(), ElementsAre("SetOverrideFlag(false)", "SetLevel(200)", "SetOverrideFlag(true)"));
  EXPECT_TRUE(logger->IsSuppressed());  // the filter's text does not hold the module name
}

TEST_F(LoggerTest, FilterTextIsThatOfItsOwnValue) {
  // The override's longer text must not show through behind a filter stored without terminator.
  machine.WriteRegistry(kAgentKeySection + RegString("LogLevelOverride", "xxxxxHardening") +
                        "\"LogLevelFilter\"=hex(1):4f,00,74,00,68,00,65,00,72,00\r\n");
  InstallRecordingSink();
  auto logger = Make();
  EXPECT_TRUE(logger->IsSuppressed());
}

struct FilterCase {
  const char16_t* moduleName;
  const char* filter;
  bool passes;
};

TEST_F(LoggerTest, ModuleFilterIncludesOrExcludesByName) {
  const FilterCase cases[] = {
      {u"Hardening", "Hardening", true},   {u"Hardening", "Other", false},
      {u"Hardening", "!Hardening", false}, {u"Hardening", "!Other", true},
      {u"Hardening", "hardening", false},  {u"Hardening", "Other,Hardening", true},
      {u"Hardening", "", true},            {u"Hardening", "Other,Hardening!", false},
      {u"Hardening", "Hard", false},       {u"", "Other", true},
      {u"", "!Other", false},              {u"", "", true},
  };
  InstallRecordingSink();
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.moduleName) + " / " + c.filter);
    machine.WriteRegistry(kAgentKeySection + RegString("LogLevelFilter", c.filter));
    auto logger = Make(c.moduleName);
    RecordingSinkReset();
    EXPECT_EQ(logger->IsSuppressed(), !c.passes);
    logger->LogMsg(250, u"message");
    logger->LogNarrowText(250, u"", "narrow");
    EXPECT_EQ(RecordedWrites().size(), c.passes ? 2u : 0u);
    // The library's settings pass through whatever the filter says.
    RecordingSinkReset();
    logger->SetLevel(190);
    EXPECT_EQ(logger->GetLevel(), 190);
    EXPECT_THAT(RecordedSinkCallTexts(), ElementsAre("SetLevel(190)", "GetLevel()"));
  }
}

TEST_F(LoggerTest, MessagesAreFormattedAndSentWithTheModuleName) {
  auto logger = MakeWorking();
  const std::u16string longText(3000, u'a');
  const char16_t* nullText = nullptr;
  logger->LogMsg(200, u"File %ws added (%d)", u"C:\\a.txt", 7);
  logger->LogMsg(180, u"[%ws] [%s]", nullText, nullText);
  logger->LogMsg(210, u"%ws", longText.c_str());
  logger->LogMsg(250, u"bad %n");
  logger->LogEvent(200, u"event %d", 3);
  logger->LogEvent(190, u"dangling %");
  logger->LogMsg(200, u"line\n");

  EXPECT_THAT(Writes(), ElementsAre("200 File C:\\a.txt added (7)", "180 [(null)] [(null)]",
                                    "210 " + std::string(2048, 'a'), "250 Exception in LogMsg", "200 event 3",
                                    "190 Exception in LogEvent", "200 line\n"));
}

TEST_F(LoggerTest, AFaultWhileFormattingGivesTheExceptionTextWhereThePlatformCatchesIt) {
  if (!platform::kGuardedCallsSurviveFaults) GTEST_SKIP() << "this compiler has no structured exception handling";
  auto logger = MakeWorking();
  const auto* badText = reinterpret_cast<const char16_t*>(std::uintptr_t{16});
  logger->LogMsg(200, u"[%ws]", badText);
  logger->LogEvent(190, u"[%ws]", badText);
  platform::SetLastError(5);
  logger->LogLastError(210, u"[%ws]", badText);
  logger->LogSystemError(250, 5, u"[%ws]", badText);
  logger->LogMsg(200, u"after %d", 1);
  EXPECT_THAT(Writes(), ElementsAre("200 Exception in LogMsg", "190 Exception in LogEvent",
                                    "210 Exception in LogLastError", "210 GetLastError returned: Access is denied.",
                                    "250 Exception in LogSystemError", "200 after 1"));
}

TEST_F(LoggerTest, NarrowTextsAreConverted) {
  auto logger = MakeWorking();
  const std::string longNarrow(3000, 'n');
  logger->LogMsgNarrowArg(200, u"[%ws]", "h\xc3\xa9llo");
  logger->LogMsgNarrowArg(200, u"[%ws]", nullptr);
  logger->LogMsgNarrowArg(200, u"[%ws]", "bad \xff");
  logger->LogNarrowText(210, u"ignored %d", "100% as is %d");
  logger->LogNarrowText(210, u"", longNarrow.c_str());  // no length limit
  logger->LogNarrowText(210, u"", nullptr);

  EXPECT_THAT(Writes(), ElementsAre("200 [h\xc3\xa9llo]", "200 [(null)]", "200 [(null)]", "210 100% as is %d",
                                    "210 " + longNarrow, "210 (null)"));
}

TEST_F(LoggerTest, LastErrorAddsASecondLineWithItsText) {
  auto logger = MakeWorking();
  ASSERT_EQ(platform::LoadLibraryW(u"no-such-library"), nullptr);
  logger->LogLastError(210, u"Load of %ws failed", u"x.dll");
  platform::SetLastError(0xDEAD);  // no text for this code
  logger->LogLastError(210, u"unknown");
  platform::SetLastError(5);
  logger->LogLastError(250, u"bad %q");

  EXPECT_THAT(Writes(), ElementsAre("210 Load of x.dll failed",
                                    "210 GetLastError returned: The specified module could not be found.",
                                    "210 unknown", "210 GetLastError returned: (null)",
                                    "250 Exception in LogLastError", "250 GetLastError returned: Access is denied."));
}

TEST_F(LoggerTest, SystemErrorAppendsTheCodeAndItsText) {
  auto logger = MakeWorking();
  logger->LogSystemError(210, 5, u"Open failed");
  logger->LogSystemError(210, 317, u"%ws", u"Lookup");
  logger->LogSystemError(200, 0xFFFFFFFFu, u"code %d", 9);
  logger->LogSystemError(250, 5, u"bad %q");

  EXPECT_THAT(Writes(),
              ElementsAre("210 Open failed (System Error (5): Access is denied.)",
                          "210 Lookup (System Error (317): The system cannot find message text for message number "
                          "0x%1 in the message file for %2.)",
                          "200 code 9 (System Error (-1): (null))", "250 Exception in LogSystemError"));
}

TEST_F(LoggerTest, SystemErrorIsCutWithItsSuffix) {
  auto logger = MakeWorking();
  const std::u16string text(2040, u'm');
  logger->LogSystemError(210, 5, u"%ws", text.c_str());
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "210 " + std::string(2040, 'm') + " (System");
}

TEST_F(LoggerTest, LibrarySettingsPassThrough) {
  auto logger = MakeWorking();
  logger->SetLibraryOption32(70000);
  logger->SetLevel(180);
  logger->SetOverrideFlag(true);
  logger->SetLibraryOption8(9);
  EXPECT_TRUE(logger->GetOverrideFlag());
  EXPECT_EQ(logger->GetLevel(), 180);
  EXPECT_EQ(logger->GetLibraryOption32(), 70000u);
  EXPECT_EQ(logger->GetLibraryOption8(), 9);
  EXPECT_EQ(logger->GetLibraryText(), u"recording sink");
  EXPECT_THAT(RecordedSinkCallTexts(),
              ElementsAre("SetLibraryOption32(70000)", "SetLevel(180)", "SetOverrideFlag(true)", "SetLibraryOption8(9)",
                          "GetOverrideFlag()", "GetLevel()", "GetLibraryOption32()", "GetLibraryOption8()",
                          "GetLibraryText()"));
}

TEST_F(LoggerTest, FactoryWithoutInstanceSkipsEveryCall) {
  machine.WriteRegistry(kAgentKeySection + RegString("LogLevelOverride", "trace") +
                        RegString("LogLevelFilter", "Other"));
  InstallRecordingSink();
  RecordingSinkFactoryReturnsNull(true);
  auto logger = Make();
  EXPECT_EQ(console, "");
  ExerciseEverything(*logger);
  logger->SetLevel(1);
  EXPECT_EQ(logger->GetLevel(), 0);
  EXPECT_EQ(logger->GetLibraryText(), u"");
  EXPECT_THAT(RecordedSinkCallTexts(), IsEmpty());
  EXPECT_TRUE(logger->IsSuppressed());  // the filter is still read
}

}  // namespace
