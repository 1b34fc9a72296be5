// The kernel-mode driver stand-in (ovx.sys) under Wine, reached as the module reaches the
// driver: plain CreateFileW, DeviceIoControl and CloseHandle on \\.\OVXD through the platform
// layer. The same cases as the emulated machine's driver stand-in, read back through the
// driver's state query.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver_access.h"
#include "driver/driver_contract.h"
#include "driver/driver_query.h"
#include "kernel_driver_service.h"
#include "malformed_requests.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "send_request.h"

namespace {

using namespace ovxdriver;
using ovx::testing::KernelDriverSettings;
using ovx::testing::requests::kMalformed;
using ovx::testing::requests::MalformedCase;
using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

using ovx::testing::Send;

// ERROR_NOACCESS: the caller's buffer is not readable.
constexpr platform::DWORD kBufferNotReadable = 998;

class KernelDriver : public ::testing::Test {
 protected:
  void Load(KernelDriverSettings settings = {}) {
    std::string why;
    ASSERT_TRUE(ovx::testing::StartKernelDriver(settings, &why)) << why;
  }
  void TearDown() override { ovx::testing::StopKernelDriver(); }

  static DriverQuery State() {
    DriverQuery state = QueryDriver();
    EXPECT_TRUE(state.Ok()) << state.error;
    return state;
  }
  static json Committed() { return State().committed; }
  static json Journal() { return State().journal; }
};

TEST_F(KernelDriver, AbsentUntilStartedAndAfterStopping) {
  ovx::testing::StopKernelDriver();
  EXPECT_EQ(Send(COMMIT_FILES_LIST), platform::ERROR_FILE_NOT_FOUND);
  Load();
  EXPECT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ovx::testing::StopKernelDriver();
  EXPECT_EQ(Send(COMMIT_FILES_LIST), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(KernelDriver, AnswersEveryCommandOfTheSetAndRefusesOthers) {
  Load();
  const std::size_t sent = ovx::testing::ExpectTheAnswerToEveryCommand();

  const DriverQuery state = State();
  const json& journal = state.journal;
  ASSERT_EQ(journal.size(), sent);
  EXPECT_EQ(state.received, sent);
  EXPECT_EQ(journal[0]["command"], "WAIT");
  EXPECT_EQ(journal[0]["codeHex"], "0xA500244B");
  EXPECT_EQ(journal[kCommands.size()]["command"], "INFO");
  EXPECT_EQ(journal[kCommands.size()]["length"], 100);
  EXPECT_EQ(journal[kCommands.size()]["bytes"], std::string(200, 'e'));
  EXPECT_TRUE(journal[kCommands.size() + 1]["command"].is_null());
  EXPECT_EQ(journal[kCommands.size() + 1]["code"], 0xA500244Fu);
  EXPECT_EQ(journal[kCommands.size() + 1]["answer"], 1);
  EXPECT_EQ(journal[kCommands.size() + 1]["reason"], "unknown control code");
  EXPECT_EQ(journal[kCommands.size() + 3]["reason"], "a commit carries no input");
}

TEST_F(KernelDriver, GathersBatchesAndReplacesTheSetOnCommit) {
  Load();
  json committed;
  ovx::testing::ExpectBatchesGatheredAndReplacedOnCommit(&Committed, &committed);
  if (HasFatalFailure()) return;
  EXPECT_EQ(committed["registry"]["entries"][0]["reserved1"], "");
}

TEST_F(KernelDriver, AcceptsARequestOfExactly4096BytesAndNoLonger) {
  Load();
  Bytes largest = BuildFileRequest({{16, WString(2039, u'a')}});
  ASSERT_EQ(largest.size(), 4096u);
  EXPECT_EQ(Send(HARDEN_FILES, largest), 0u);
  Bytes longer = BuildFileRequest({{16, WString(2039, u'a')}, {16, u"b"}});
  EXPECT_EQ(Send(HARDEN_FILES, longer), platform::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  EXPECT_EQ(Committed()["files"]["entries"].size(), 1u);
  const json journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1]["length"], longer.size());
  EXPECT_EQ(journal[1]["bytes"].get<std::string>().size(), 2 * 4096u);  // quoted up to 4096 bytes
  EXPECT_EQ(journal[1]["bytesCut"], true);
  EXPECT_NE(journal[1]["reason"].get<std::string>().find("longer than 4096"), std::string::npos);
}

// Every malformed request of the contract's table, sent with its list's command: refused with
// 87 and the stand-in's reason, and nothing of it committed.
TEST_F(KernelDriver, RefusesEveryMalformedRequestAndKeepsNothing) {
  Load();
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"good"}})), 0u);
  for (const MalformedCase& c : kMalformed) {
    EXPECT_EQ(Send(c.registry ? HARDEN_REGISTRY : HARDEN_FILES, c.make()), platform::ERROR_INVALID_PARAMETER)
        << c.name;
  }
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ASSERT_EQ(Send(COMMIT_REGISTRY_LIST), 0u);
  const DriverQuery state = State();
  ASSERT_EQ(state.committed["files"]["entries"].size(), 1u);
  EXPECT_EQ(state.committed["files"]["entries"][0]["fileName"], "good");
  EXPECT_TRUE(state.committed["registry"]["entries"].empty());
  ASSERT_EQ(state.journal.size(), std::size(kMalformed) + 3);
  for (std::size_t i = 0; i < std::size(kMalformed); ++i) {
    const json& line = state.journal[i + 1];
    const Bytes sent = kMalformed[i].make();
    EXPECT_EQ(line["answer"], 87) << kMalformed[i].name;
    EXPECT_EQ(line["length"], sent.size()) << kMalformed[i].name;
    EXPECT_NE(line.value("reason", "").find(kMalformed[i].reason), std::string::npos)
        << kMalformed[i].name << ": " << line.value("reason", "");
  }
}

TEST_F(KernelDriver, RefusesAsToldOnceAfterSkippingOrAlways) {
  Load({{"HARDEN_FILES=5@1"}, {"OVXDriverAccess::COMMIT_FILES_LIST=158"}});
  Bytes batch = BuildFileRequest({{16, u"a"}});
  EXPECT_EQ(Send(HARDEN_FILES, batch), 0u);  // skipped
  EXPECT_EQ(Send(HARDEN_FILES, batch), 5u);  // refused once
  EXPECT_EQ(Send(HARDEN_FILES, batch), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(COMMIT_FILES_LIST), 158u);
  EXPECT_EQ(Send(COMMIT_DIRECTORY_LIST), 0u);
  // A refused commit changes nothing.
  const DriverQuery state = State();
  EXPECT_TRUE(state.committed["files"]["entries"].empty());
  ASSERT_EQ(state.journal.size(), 7u);
  EXPECT_EQ(state.journal[1]["answer"], 5);
  EXPECT_EQ(state.journal[1]["reason"], "refused by setting");
}

// Every code of the module's error table comes back as set, and so does any other Win32 code.
TEST_F(KernelDriver, ARefusalGivesExactlyItsWin32Code) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> refusals = {
      {ACTIVATE, 548}, {DEACTIVATE, 158}, {ENABLE_SECURE, 317}, {DISABLE_SECURE, 3},
      {HARDEN_FILES, 5}, {HARDEN_REGISTRY, 87}, {COMMIT_REGISTRY_LIST, 31}, {INFO, 12345}};
  KernelDriverSettings settings;
  for (const auto& [code, error] : refusals) {
    settings.refuseAlways.push_back(std::string(CommandShortName(code)) + "=" + std::to_string(error));
  }
  Load(settings);
  for (const auto& [code, error] : refusals) EXPECT_EQ(Send(code), error) << CommandShortName(code);
}

TEST_F(KernelDriver, ABadSettingKeepsTheDriverFromLoading) {
  for (const char* bad : {"HARDEN_FILES", "NOPE=5", "HARDEN_FILES=0", "HARDEN_FILES=x", "HARDEN_FILES=5@", "=5"}) {
    KernelDriverSettings settings;
    settings.refuse.push_back(bad);
    std::string why;
    EXPECT_FALSE(ovx::testing::StartKernelDriver(settings, &why)) << bad;
    EXPECT_EQ(Send(COMMIT_FILES_LIST), platform::ERROR_FILE_NOT_FOUND) << bad;
  }
  Load();  // and loads again once the setting is good
}

TEST_F(KernelDriver, ALoadedDriverHoldsNothing) {
  Load();
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"a"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ASSERT_EQ(Committed()["files"]["entries"].size(), 1u);
  Load();
  const DriverQuery state = State();
  EXPECT_TRUE(state.committed["files"]["entries"].empty());
  EXPECT_TRUE(state.committed["files"]["committedAt"].is_null());
  EXPECT_TRUE(state.journal.empty());
}

// The state query in small pieces reads the same as in one.
TEST_F(KernelDriver, TheStateReadsTheSameInPieces) {
  Load();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Send(HARDEN_DIRECTORY, BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\dir" + WString(i, u'x')}})),
              0u);
  }
  ASSERT_EQ(Send(COMMIT_DIRECTORY_LIST), 0u);
  const DriverQuery whole = QueryDriver();
  const DriverQuery pieces = QueryDriver(97);
  ASSERT_TRUE(whole.Ok()) << whole.error;
  ASSERT_TRUE(pieces.Ok()) << pieces.error;
  EXPECT_EQ(whole.committed, pieces.committed);
  EXPECT_EQ(whole.journal, pieces.journal);
  EXPECT_EQ(whole.committed["directories"]["entries"].size(), 20u);
}

// Only SYSTEM and Administrators may open the device; the list is its own, not inherited.
// (Wine does not check a device's access list on open: the list the kernel holds is tested.)
TEST_F(KernelDriver, TheDeviceIsForSystemAndAdministratorsOnly) {
  Load();
  EXPECT_EQ(ovx::testing::DeviceSecurityText(), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

// A buffer the caller cannot read fails its request, kernel addresses included, and the driver
// keeps serving and keeps nothing of it.
TEST_F(KernelDriver, ABufferTheCallerCannotReadFailsOnlyItsRequest) {
  Load();
  const std::uintptr_t unreadable[] = {16, 0xFFFFF80000000000u, 0xFFFFFFFFFFFFF000u};
  for (const std::uintptr_t address : unreadable) {
    platform::UniqueFile device(platform::CreateFileW(kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                      0, nullptr, platform::OPEN_EXISTING,
                                                      platform::FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(device);
    platform::DWORD returned = 0;
    EXPECT_FALSE(platform::DeviceIoControl(device.get(), HARDEN_FILES, reinterpret_cast<void*>(address), 100, nullptr,
                                           0, &returned, nullptr))
        << std::hex << address;
    EXPECT_EQ(platform::GetLastError(), kBufferNotReadable) << std::hex << address;
  }
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"after"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  const DriverQuery state = State();
  ASSERT_EQ(state.committed["files"]["entries"].size(), 1u);
  EXPECT_EQ(state.committed["files"]["entries"][0]["fileName"], "after");
  EXPECT_EQ(state.journal.size(), 2u);
}

// One list holds a bounded number of requests between commits: beyond it a request is refused
// with "not enough memory" and kept out; the other lists and the commit go on as before.
TEST_F(KernelDriver, AListHoldsABoundedNumberOfRequestsBetweenCommits) {
  Load();
  const Bytes batch = BuildFileRequest({{16, u"a"}});
  for (std::uint32_t i = 0; i < OVXD_MAX_PENDING_REQUESTS; ++i) ASSERT_EQ(Send(HARDEN_FILES, batch), 0u) << i;
  EXPECT_EQ(Send(HARDEN_FILES, batch), OVXD_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Send(HARDEN_DIRECTORY, batch), 0u);
  const json refused = Journal()[OVXD_JOURNAL_CAPACITY - 2];
  EXPECT_EQ(refused["answer"], OVXD_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(refused["reason"], "the list already holds " + std::to_string(OVXD_MAX_PENDING_REQUESTS) +
                                   " requests since its last commit");
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  EXPECT_EQ(Committed()["files"]["entries"].size(), OVXD_MAX_PENDING_REQUESTS);
  EXPECT_EQ(Send(HARDEN_FILES, batch), 0u);  // room again after the commit
}

// The module's own path: DriverWriteHelper opens, sends and closes through the real device.
TEST_F(KernelDriver, TheModulesDriverAccessCommitsThroughTheDevice) {
  Load({{}, {"ACTIVATE=548"}});
  Bytes batch = BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\a.txt"}});
  EXPECT_TRUE(DriverWriteHelper(nullptr, HARDEN_FILES, batch.data(), static_cast<std::uint32_t>(batch.size())));
  EXPECT_TRUE(DriverWriteHelper(nullptr, COMMIT_FILES_LIST, nullptr, 0));
  EXPECT_TRUE(DriverWriteHelper(nullptr, ACTIVATE, nullptr, 0));  // already enabled counts as success
  Bytes bad = batch;
  bad.back() = 1;
  EXPECT_FALSE(DriverWriteHelper(nullptr, HARDEN_FILES, bad.data(), static_cast<std::uint32_t>(bad.size())));
  const DriverQuery state = State();
  ASSERT_EQ(state.committed["files"]["entries"].size(), 1u);
  EXPECT_EQ(state.committed["files"]["entries"][0]["fileName"], "\\Device\\HarddiskVolume2\\a.txt");
  EXPECT_EQ(state.committed["files"]["entries"][0]["flags"], 16);
  ASSERT_EQ(state.journal.size(), 4u);
  EXPECT_EQ(state.journal[0]["bytes"].get<std::string>().substr(0, 24), "4c0000004400000010000000");
  EXPECT_EQ(state.journal[2]["answer"], 548);
}

}  // namespace
