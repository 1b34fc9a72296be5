// Contract tests of the thread's last error and the system's message texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/text.h"

namespace {

using namespace platform;

// The text FormatMessageW allocates for a code, or nothing (with its last error) when it has none.
struct Fetched {
  DWORD length;
  WString text;
  DWORD lastError;
};

Fetched FetchAllocated(DWORD code) {
  WCHAR* text = nullptr;
  SetLastError(ERROR_SUCCESS);
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, LANG_USER_DEFAULT, reinterpret_cast<WCHAR*>(&text), 0, nullptr);
  Fetched fetched{length, text != nullptr ? WString(text) : WString(), GetLastError()};
  if (text != nullptr) LocalFree(text);
  return fetched;
}

TEST(LastError, IsKeptPerThread) {
  // Spinning on atomics keeps system calls (which may touch the last error) out of the checks.
  std::atomic<int> step{0};
  DWORD seenByOtherThread = 0;
  std::thread other([&] {
    SetLastError(ERROR_NOT_FOUND);
    step = 1;
    while (step != 2) {
    }
    seenByOtherThread = GetLastError();
    step = 3;
  });
  while (step != 1) {
  }
  SetLastError(ERROR_ACCESS_DENIED);
  step = 2;
  while (step != 3) {
  }
  const DWORD seenHere = GetLastError();
  other.join();
  EXPECT_EQ(seenByOtherThread, ERROR_NOT_FOUND);
  EXPECT_EQ(seenHere, ERROR_ACCESS_DENIED);
}

struct MessageCase {
  DWORD code;
  const char16_t* text;
};

// Windows' English texts, closing line break included, as the driver's error texts append them.
TEST(MessageTexts, AreWindowsTextsEndingInALineBreak) {
  const MessageCase cases[] = {
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
      {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
      {ERROR_FILE_EXISTS, u"The file exists.\r\n"},
      {ERROR_INVALID_PARAMETER, u"The parameter is incorrect.\r\n"},
      {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
      {ERROR_NOT_LOCKED, u"The segment is already unlocked.\r\n"},
      {ERROR_MR_MID_NOT_FOUND,
       u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
      {ERROR_DEVICE_ALREADY_ATTACHED,
       u"An attempt was made to attach to a device that was already attached to another device.\r\n"},
      {ERROR_NOT_FOUND, u"Element not found.\r\n"},
  };
  for (const auto& c : cases) {
    const Fetched fetched = FetchAllocated(c.code);
    EXPECT_EQ(ToUtf8(fetched.text), ToUtf8(c.text)) << "code " << c.code;
    EXPECT_EQ(fetched.length, WString(c.text).size()) << "code " << c.code;
  }
}

TEST(MessageTexts, EveryKnownTextEndsInCarriageReturnLineFeed) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_NOT_FOUND}) {
    const WString text = FetchAllocated(code).text;
    ASSERT_GE(text.size(), 2u) << "code " << code;
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << "code " << code;
  }
}

TEST(MessageTexts, ACodeWithoutTextGivesNothingAndError317) {
  const Fetched fetched = FetchAllocated(0x2A5F1);
  EXPECT_EQ(fetched.length, 0u);
  EXPECT_TRUE(fetched.text.empty());
  EXPECT_EQ(fetched.lastError, ERROR_MR_MID_NOT_FOUND);
}

TEST(MessageTexts, ACallerBufferThatIsTooSmallIsRefused) {
  WCHAR buffer[4] = {};
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                           LANG_USER_DEFAULT, buffer, 4, nullptr),
            0u);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
