// Contract tests of QueryDosDeviceW on the drives of a fresh machine (C: and D:).
#include <gtest/gtest.h>

#include <string>

#include "platform/dosdevice.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;

// Wherever the volumes come from, a drive's answer is one device name and the empty name that
// ends the list, the count including both terminators, whatever the letter's case.
TEST(DosDevice, ADriveGivesItsDeviceNameWithTwoTerminators) {
  TestMachine machine;
  for (const WCHAR* drive : {u"C:", u"c:", u"D:"}) {
    SCOPED_TRACE(ToUtf8(drive));
    WCHAR buffer[1024];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    const DWORD count = QueryDosDeviceW(drive, buffer, 1024);
    ASSERT_GE(count, 3u);
    ASSERT_LT(count, 1024u);
    const WStringView device(buffer);
    EXPECT_EQ(device.substr(0, 8), u"\\Device\\");
    EXPECT_EQ(count, device.size() + 2);
    EXPECT_EQ(buffer[device.size() + 1], 0);  // the empty name that ends the list
    EXPECT_EQ(buffer[count], u'#');
    if (drive[0] == u'c') {
      WCHAR upper[1024];
      ASSERT_EQ(QueryDosDeviceW(u"C:", upper, 1024), count);
      EXPECT_EQ(WStringView(upper), device);
    }
  }
}

// The volumes the test machine gives its drives.
TEST(DosDevice, TheDrivesAreTheVolumesTheMachineGaveThem) {
  TestMachine machine;
  struct Case {
    const WCHAR* drive;
    WStringView device;
  } const cases[] = {
      {u"C:", u"\\Device\\HarddiskVolume2"},
      {u"c:", u"\\Device\\HarddiskVolume2"},
      {u"D:", u"\\Device\\HarddiskVolume3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.drive));
    WCHAR buffer[1024];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    DWORD count = QueryDosDeviceW(c.drive, buffer, 1024);
    ASSERT_EQ(count, c.device.size() + 2);
    EXPECT_EQ(WStringView(buffer, c.device.size()), c.device);
    EXPECT_EQ(buffer[c.device.size()], 0);
    EXPECT_EQ(buffer[c.device.size() + 1], 0);
  }
}

TEST(DosDevice, UnknownNamesAndShortBuffersFail) {
  TestMachine machine;
  const DWORD exact = static_cast<DWORD>(WStringView(u"\\Device\\HarddiskVolume2").size() + 2);
  struct Case {
    const WCHAR* name;
    DWORD size;
    DWORD result;  // 0: fails with `error`
    DWORD error;
  } const cases[] = {
      {u"Q:", 1024, 0, ERROR_FILE_NOT_FOUND},
      {u"C:", exact, exact, 0},
      {u"C:", exact - 1, 0, ERROR_INSUFFICIENT_BUFFER},  // no room for the second terminator
      {u"C:", 4, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name) + " in " + std::to_string(c.size));
    WCHAR buffer[1024];
    SetLastError(0);
    EXPECT_EQ(QueryDosDeviceW(c.name, buffer, c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(DosDevice, AnInjectedFaultFailsTheMatchingDrive) {
  TestMachine machine;
  faults::ScopedFault fault({"QueryDosDeviceW", ERROR_ACCESS_DENIED, u"c:"});
  WCHAR buffer[64];
  EXPECT_EQ(QueryDosDeviceW(u"D:", buffer, 64), 25u);
  EXPECT_EQ(QueryDosDeviceW(u"C:", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// What only the emulation decides.
TEST(DosDeviceEmulation, OnlyDriveLettersAreKnown) {
  TestMachine machine;
  WCHAR buffer[64];
  for (const WCHAR* name : {u"C:\\", u"C", u"", u"CC:", u"NUL"}) {
    SCOPED_TRACE(ToUtf8(name));
    SetLastError(0);
    EXPECT_EQ(QueryDosDeviceW(name, buffer, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(QueryDosDeviceW(nullptr, buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
