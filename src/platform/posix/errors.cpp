/*
 * Keeps each thread's last error and turns error codes into the fixed English texts of the table
 * below. FormatMessageW copies a text either into the caller's buffer or into a new block from
 * malloc, which the caller hands back to LocalFree, whose free matches that allocation. Codes that
 * are not in the table fail with ERROR_MR_MID_NOT_FOUND.
 */
#include "platform/errors.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/fault_hook.h"

namespace platform {
namespace {

// Being thread_local, each thread reads back only what it set itself, and a new thread starts at
// ERROR_SUCCESS.
thread_local DWORD lastError = ERROR_SUCCESS;

struct MessageText {
  DWORD code;
  std::u16string_view text;
};

// Windows' English texts, closing line break included, as FormatMessageW gives them.
constexpr MessageText kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {18, u"There are no more files.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {158, u"The segment is already unlocked.\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n"},
    {234, u"More data is available.\r\n"},
    {259, u"No more data is available.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {548, u"An attempt was made to attach to a device that was already attached to another device.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1168, u"Element not found.\r\n"},
};

// Linear search over the table. It gives null for any code without an entry.
const MessageText* FindMessage(DWORD code) {
  for (const auto& message : kMessages) {
    if (message.code == code) return &message;
  }
  return nullptr;
}

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }

DWORD FormatMessageW(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/, WCHAR* buffer,
                     DWORD size, va_list* /*arguments*/) {
  // Only system messages are served; the source and language arguments are never read.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const MessageText* message = FindMessage(messageId);
  if (message == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Inserts are never filled in here: the system keeps "%1" as written when told to ignore them,
  // and no caller passes arguments.
  const auto length = static_cast<DWORD>(message->text.size());
  // With this flag, buffer really points to a WCHAR* that receives the new block, and size is not
  // checked. The returned count excludes the terminator.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* text = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (text == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(text, message->text.data(), length * sizeof(WCHAR));
    text[length] = 0;
    *reinterpret_cast<WCHAR**>(buffer) = text;
    return length;
  }
  // size counts characters including the terminator. "Incorrect function.\r\n" is 21 characters,
  // so it needs at least 22, and 21 is returned.
  if (size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, message->text.data(), length * sizeof(WCHAR));
  buffer[length] = 0;
  return length;
}

// Always returns null, which callers of the Windows call read as success.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace platform
