// Driver access: WindowsDriver, the command names, the driver's error texts and
// DriverWriteHelper, against the driver stand-in inside the test and as its own process.
#include "driver/driver_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_backend.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "recording_logger.h"
#include "test_machine.h"

namespace {

using ovx::standin::Refusal;
using ovx::testing::DriverBackend;
using ovx::testing::DriverKind;
using ovx::testing::RecordingLogger;

// Converts the wide strings that CommandName and DriverErrorText return to UTF-8, so gtest can
// compare them with the narrow literals below.
std::string Utf8(const WString& text) { return platform::ToUtf8(text); }

TEST(CommandName, NamesTheSeventeenCommandsAndNothingElse) {
  // The seventeen known codes each map to their qualified name. Zero, the all-ones value and
  // 0xA500244F, which lies between WAIT and INFO, must all fall back to "<undefined>", so a lookup
  // that accepted any value inside the range of known codes would fail here.
  const std::pair<std::uint32_t, const char*> names[] = {
      {0xA500244B, "OVXDriverAccess::WAIT"},
      {0xA500245B, "OVXDriverAccess::INFO"},
      {0xA5002467, "OVXDriverAccess::HARDEN_FILES"},
      {0xA500246B, "OVXDriverAccess::REGISTER"},
      {0xA5002473, "OVXDriverAccess::EXIT"},
      {0xA500247B, "OVXDriverAccess::RAISE_EVENT"},
      {0xA5002483, "OVXDriverAccess::HARDEN_REGISTRY"},
      {0xA5002487, "OVXDriverAccess::COMMIT_REGISTRY_LIST"},
      {0xA500248B, "OVXDriverAccess::COMMIT_FILES_LIST"},
      {0xA5002493, "OVXDriverAccess::UNREGISTER"},
      {0xA5002497, "OVXDriverAccess::ACTIVATE"},
      {0xA500249B, "OVXDriverAccess::DEACTIVATE"},
      {0xA500249F, "OVXDriverAccess::ENABLE_SECURE"},
      {0xA50024A3, "OVXDriverAccess::DISABLE_SECURE"},
      {0xA50024A7, "OVXDriverAccess::DRIVER_STATE"},
      {0xA50024AB, "OVXDriverAccess::HARDEN_DIRECTORY"},
      {0xA50024AF, "OVXDriverAccess::COMMIT_DIRECTORY_LIST"},
      {0, "OVXDriverAccess::<undefined>"},
      {0xA500244F, "OVXDriverAccess::<undefined>"},
      {0xFFFFFFFF, "OVXDriverAccess::<undefined>"},
  };
  // The code is streamed in hex after each comparison, so a failing row names itself in the same
  // form as the table.
  for (const auto& [code, name] : names) EXPECT_EQ(Utf8(CommandName(code)), name) << std::hex << code;
  // Pins two enum constants to their raw values, so the enum and the table above cannot drift
  // apart unnoticed.
  EXPECT_EQ(OVXDriverAccess::HARDEN_FILES, 0xA5002467u);
  EXPECT_EQ(OVXDriverAccess::COMMIT_DIRECTORY_LIST, 0xA50024AFu);
}

TEST(DriverErrorText, TranslatesTheLastError) {
  // Codes 3, 5, 87, 158, 317 and 548 get fixed texts, and 317 and 548 share one. Any other code
  // gets "(code)" followed by the system message. 12345 has no system message, so only the number
  // in brackets remains, and 4294967295 checks that the code is printed unsigned rather than as
  // -1.
  const std::pair<platform::DWORD, const char*> texts[] = {
      {2, "(2)The system cannot find the file specified.\r\n"},
      {3, "Internal Driver Error: (3)"},
      {5, "Invalid Password or invalid Quorvex signature (access denied to driver)."},
      {87, "Invalid Parameter"},
      {158, "Driver Protection is already disabled"},
      {317, "Driver Protection is already enabled"},
      {548, "Driver Protection is already enabled"},
      {1168, "(1168)Element not found.\r\n"},  // four digits, no separator
      {1, "(1)Incorrect function.\r\n"},
      {0, "(0)The operation completed successfully.\r\n"},
      {12345, "(12345)"},             // no system text: nothing appended
      {4294967295u, "(4294967295)"},  // unsigned
  };
  for (const auto& [code, text] : texts) {
    // DriverErrorText takes no argument and reads the thread's last error, so each case sets it
    // just before the call; anything in between that touched the last error would change the
    // result.
    platform::SetLastError(code);
    EXPECT_EQ(Utf8(DriverErrorText()), text) << code;
  }
}

class DriverAccess : public ::testing::TestWithParam<DriverKind> {
 protected:
  void Load(std::vector<Refusal> refusals = {}) {
    // Replacing the pointer destroys any earlier backend, and its destructor stops that driver.
    driver = std::make_unique<DriverBackend>(GetParam(), machine.Root(), std::move(refusals));
  }

  ovx::testing::TestMachine machine;
  RecordingLogger logger;
  // Declared last, so it is destroyed first and the driver stops before the logger and machine it
  // uses go away.
  std::unique_ptr<DriverBackend> driver;
};

TEST_P(DriverAccess, DeviceAbsentIsAnOpeningError) {
  // Nothing is loaded yet, so the device cannot be opened: exactly one line at level 250 and no
  // other output.
  EXPECT_FALSE(DriverWriteHelper(&logger, OVXDriverAccess::COMMIT_FILES_LIST, nullptr, 0));
  ASSERT_EQ(logger.Lines().size(), 1u) << logger.Dump();
  EXPECT_EQ(logger.CountExact("Error opening ovx.sys", 250), 1u);

  // The same after the driver was unloaded.
  Load();
  // A stopped driver gives the same opening error, and its journal shows that no request reached
  // it.
  driver->Stop();
  logger.Clear();
  EXPECT_FALSE(DriverWriteHelper(&logger, OVXDriverAccess::COMMIT_FILES_LIST, nullptr, 0));
  EXPECT_EQ(logger.CountExact("Error opening ovx.sys", 250), 1u) << logger.Dump();
  EXPECT_TRUE(driver->Journal().empty());
}

TEST_P(DriverAccess, OneRequestPassesUnchanged) {
  Load();
  // The journal must hold exactly these bytes, which proves the helper passes the caller's buffer
  // through without padding or rewriting it.
  std::vector<std::uint8_t> request = ovxdriver::BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\x"}});
  EXPECT_TRUE(DriverWriteHelper(&logger, OVXDriverAccess::HARDEN_FILES, request.data(),
                                static_cast<std::uint32_t>(request.size())));
  // A null buffer with length zero is a valid request and is journaled with length 0.
  EXPECT_TRUE(DriverWriteHelper(&logger, OVXDriverAccess::COMMIT_FILES_LIST, nullptr, 0));
  EXPECT_TRUE(logger.Lines().empty()) << logger.Dump();
  auto journal = driver->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "HARDEN_FILES");
  EXPECT_EQ(journal[0].bytes, request);
  // An accepted request is journaled with answer 0.
  EXPECT_EQ(journal[0].answer, 0u);
  EXPECT_EQ(journal[1].command, "COMMIT_FILES_LIST");
  EXPECT_EQ(journal[1].length, 0u);
}

// One scripted refusal: the command it hits, the last error the driver returns, whether
// DriverWriteHelper should still report success, and the text DriverErrorText gives for that
// error.
struct RefusalCase {
  const char* name;
  std::uint32_t code;
  std::uint32_t error;
  bool result;
  const char* text;
};

// The verdict depends on the pair, not on the error alone: 548 and 317 on ACTIVATE and 158 on
// DEACTIVATE return true, while 158 on ACTIVATE or HARDEN_FILES and 548 on DEACTIVATE return
// false.
const RefusalCase kRefusals[] = {
    {"HardenFilesAccessDenied", OVXDriverAccess::HARDEN_FILES, 5, false,
     "Invalid Password or invalid Quorvex signature (access denied to driver)."},
    {"HardenFilesNotLocked", OVXDriverAccess::HARDEN_FILES, 158, false, "Driver Protection is already disabled"},
    {"ActivateAlreadyAttached", OVXDriverAccess::ACTIVATE, 548, true, "Driver Protection is already enabled"},
    {"ActivateMessageNotFound", OVXDriverAccess::ACTIVATE, 317, true, "Driver Protection is already enabled"},
    {"ActivateNotLocked", OVXDriverAccess::ACTIVATE, 158, false, "Driver Protection is already disabled"},
    {"DeactivateNotLocked", OVXDriverAccess::DEACTIVATE, 158, true, "Driver Protection is already disabled"},
    {"DeactivateAlreadyAttached", OVXDriverAccess::DEACTIVATE, 548, false, "Driver Protection is already enabled"},
    {"CommitPathNotFound", OVXDriverAccess::COMMIT_REGISTRY_LIST, 3, false, "Internal Driver Error: (3)"},
    {"CommitFileNotFound", OVXDriverAccess::COMMIT_DIRECTORY_LIST, 2, false,
     "(2)The system cannot find the file specified.\r\n"},
};

// Each refusal is logged at 210 and printed by write, whether or not it counts as success;
// DriverWriteHelper adds its critical line only for a real failure.
TEST_P(DriverAccess, RefusalsAreLoggedPrintedAndJudged) {
  std::vector<Refusal> refusals;
  // ACTIVATE appears three times and HARDEN_FILES and DEACTIVATE twice each. The loop calls each
  // command once per row and expects the refusals to fire in table order, so reordering rows
  // changes which error each call meets.
  for (const auto& c : kRefusals) refusals.push_back({c.code, c.error, 1, 0});
  Load(refusals);
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case makes indices 0 and 1 refer to this call only.
    logger.Clear();
    const std::string name = Utf8(CommandName(c.code));
    ::testing::internal::CaptureStdout();
    const bool result = DriverWriteHelper(&logger, c.code, nullptr, 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // For HardenFilesNotLocked the detail is "Driver Protection is already disabled(code:158) for
    // OVXDriverAccess::HARDEN_FILES\n", with no space before "(code:". Stdout prefixes it with
    // "WindowsDriver::", the log with "WindowsDriver::write: ".
    const std::string detail = std::string(c.text) + "(code:" + std::to_string(c.error) + ") for " + name + "\n";
    EXPECT_EQ(printed, "WindowsDriver::" + detail);
    ASSERT_GE(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0].level, 210);
    EXPECT_EQ(logger.Lines()[0].Utf8(), "WindowsDriver::write: " + detail);
    // A refusal judged as success leaves only the 210 line; a real failure adds a 250 line naming
    // the command.
    if (c.result) {
      EXPECT_EQ(logger.Lines().size(), 1u) << logger.Dump();
    } else {
      ASSERT_EQ(logger.Lines().size(), 2u) << logger.Dump();
      EXPECT_EQ(logger.Lines()[1].level, 250);
      EXPECT_EQ(logger.Lines()[1].Utf8(), "Error HELPER writing to ovx.sys " + name);
    }
  }
}

TEST_P(DriverAccess, WithoutALoggerTheLineIsStillPrinted) {
  Load({{OVXDriverAccess::HARDEN_FILES, 5, 1, 0}});
  ::testing::internal::CaptureStdout();
  // With a null logger the refusal is still printed to stdout.
  EXPECT_FALSE(DriverWriteHelper(nullptr, OVXDriverAccess::HARDEN_FILES, nullptr, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WindowsDriver::Invalid Password or invalid Quorvex signature (access denied to driver).(code:5) for "
            "OVXDriverAccess::HARDEN_FILES\n");
  driver->Stop();
  // After Stop the open fails. Stdout is no longer captured here, so only the false result is
  // checked.
  EXPECT_FALSE(DriverWriteHelper(nullptr, OVXDriverAccess::HARDEN_FILES, nullptr, 0));  // absent: silent
}

TEST_P(DriverAccess, AnUnknownCodeIsRefusedAsAnInvalidFunction) {
  Load();
  ::testing::internal::CaptureStdout();
  // The driver refuses this unnamed code with error 1, and both the print and the helper's failure
  // line use the "<undefined>" name.
  EXPECT_FALSE(DriverWriteHelper(&logger, 0xA500244F, nullptr, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WindowsDriver::(1)Incorrect function.\r\n(code:1) for OVXDriverAccess::<undefined>\n");
  EXPECT_EQ(logger.CountExact("Error HELPER writing to ovx.sys OVXDriverAccess::<undefined>", 250), 1u)
      << logger.Dump();
}

TEST_P(DriverAccess, NeverOpenedSendsNothing) {
  Load();
  // A WindowsDriver that was never opened sends nothing: write and command return false without
  // printing, logging or reaching the journal, and close still returns true.
  WindowsDriver access;
  std::uint8_t input[4] = {1, 2, 3, 4};
  std::uint32_t returned = 99;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(access.write(&logger, OVXDriverAccess::HARDEN_FILES, input, 4, nullptr, 0, &returned));
  EXPECT_FALSE(access.command(&logger, OVXDriverAccess::ACTIVATE));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(logger.Lines().empty());
  EXPECT_TRUE(access.close());
  EXPECT_TRUE(driver->Journal().empty());
}

TEST_P(DriverAccess, OpenCommandCloseCycle) {
  Load();
  WindowsDriver access;
  ASSERT_TRUE(access.open());
  EXPECT_TRUE(access.open());  // already open: the same handle
  EXPECT_TRUE(access.command(&logger, OVXDriverAccess::DRIVER_STATE));
  EXPECT_TRUE(access.close());
  // A second close also succeeds.
  EXPECT_TRUE(access.close());
  // This refused command is absent from the journal, which holds only the one DRIVER_STATE
  // request.
  EXPECT_FALSE(access.command(&logger, OVXDriverAccess::DRIVER_STATE));  // closed again
  auto journal = driver->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].command, "DRIVER_STATE");
  EXPECT_EQ(journal[0].length, 0u);
  EXPECT_TRUE(logger.Lines().empty()) << logger.Dump();
}

TEST_P(DriverAccess, OpensTheDeviceByItsName) {
  Load();
  // The fault is keyed to the device path, so the expected opening error, with nothing reaching
  // the driver, shows that the helper opens exactly that name.
  platform::faults::ScopedFault fault({"CreateFileW", platform::ERROR_ACCESS_DENIED, u"\\\\.\\OVXD"});
  EXPECT_FALSE(DriverWriteHelper(&logger, OVXDriverAccess::COMMIT_FILES_LIST, nullptr, 0));
  EXPECT_EQ(logger.CountExact("Error opening ovx.sys", 250), 1u);
  EXPECT_TRUE(driver->Journal().empty());
}

TEST_P(DriverAccess, AFailingDeviceCallIsReportedWithItsSystemText) {
  Load();
  // Failing the device call itself yields error 31 with its system text appended, just like a
  // refusal from the driver.
  platform::faults::ScopedFault fault({"DeviceIoControl", platform::ERROR_GEN_FAILURE});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(DriverWriteHelper(&logger, OVXDriverAccess::COMMIT_FILES_LIST, nullptr, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WindowsDriver::(31)A device attached to the system is not functioning.\r\n(code:31) for "
            "OVXDriverAccess::COMMIT_FILES_LIST\n");
}

// DriverKindName supplies the instance suffixes, as in
// Driver/DriverAccess.OpenCommandCloseCycle/Process.
INSTANTIATE_TEST_SUITE_P(Driver, DriverAccess, ::testing::Values(DriverKind::InProcess, DriverKind::Process),
                         [](const auto& tested) { return ovx::testing::DriverKindName(tested.param); });

}  // namespace
