/*
 * Opens Windows paths as wide input streams and describes files by their Windows attributes. Each
 * path is resolved through the current machine, first as written and then by the case-blind walk.
 * ByteConversion, installed through ClassicByteLocale before each open, maps every byte to the
 * character of the same code and back. DescribeHostItem reads statx data into
 * WIN32_FILE_ATTRIBUTE_DATA, turning Unix times into FILETIME. Failures are reported as Win32
 * codes in the last error.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <filesystem>
#include <locale>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/host_item.h"
#include "platform/posix/machine.h"

namespace platform {
namespace {

// The host's "C" locale refuses bytes above 127 in wide streams; the Windows runtime's classic
// locale maps every byte to the character of the same code and back.
class ByteConversion final : public std::codecvt<wchar_t, char, std::mbstate_t> {
 protected:
  // Each byte widens to the same code point, so byte 0xE9 reads as L'\xE9'. The result is partial
  // when the output fills before the input is used up.
  result do_in(state_type& /*state*/, const char* from, const char* fromEnd, const char*& fromNext, wchar_t* to,
               wchar_t* toEnd, wchar_t*& toNext) const override {
    while (from != fromEnd && to != toEnd) *to++ = static_cast<wchar_t>(static_cast<unsigned char>(*from++));
    fromNext = from;
    toNext = to;
    return from == fromEnd ? ok : partial;
  }
  result do_out(state_type& /*state*/, const wchar_t* from, const wchar_t* fromEnd, const wchar_t*& fromNext,
                char* to, char* toEnd, char*& toNext) const override {
    result outcome = ok;
    while (from != fromEnd && to != toEnd) {
      // A character above 0xFF has no byte. Conversion stops with error, with fromNext on that
      // character and the earlier characters already written.
      if (*from < 0 || *from > 0xFF) {
        outcome = error;
        break;
      }
      *to++ = static_cast<char>(*from++);
    }
    fromNext = from;
    toNext = to;
    // An output buffer filled before the input ends gives partial, so the stream calls again with
    // more room.
    return outcome == ok && from != fromEnd ? partial : outcome;
  }
  result do_unshift(state_type& /*state*/, char* to, char* /*toEnd*/, char*& toNext) const override {
    toNext = to;
    // The conversion keeps no state, so there is never anything to unshift.
    return noconv;
  }
  // A fixed width of one byte per character lets the stream work out positions directly.
  int do_encoding() const noexcept override { return 1; }
  bool do_always_noconv() const noexcept override { return false; }
  // One byte makes one character, so the count is the smaller of the bytes available and max.
  int do_length(state_type& /*state*/, const char* from, const char* fromEnd, std::size_t max) const override {
    return static_cast<int>(std::min(static_cast<std::size_t>(fromEnd - from), max));
  }
  int do_max_length() const noexcept override { return 1; }
};

const std::locale& ClassicByteLocale() {
  // The locale takes ownership of the facet. Built once, it is shared by every stream opened here.
  static const std::locale locale(std::locale::classic(), new ByteConversion);
  return locale;
}

FILETIME ToFileTime(const struct statx_timestamp& time) {
  // 100-nanosecond steps since 1601-01-01.
  constexpr std::int64_t kEpochDifference = 11644473600LL;
  // The Unix epoch (tv_sec 0) gives 11644473600 × 10^7 = 116444736000000000 ticks. Times before
  // 1601 are clamped to 0 below.
  const std::int64_t ticks = (time.tv_sec + kEpochDifference) * 10000000LL + time.tv_nsec / 100;
  const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0));
  // Low 32 bits first, then high, as FILETIME lays them out.
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// A failed open leaves the stream failed, as the runtime's open does, so that readers see an error.
bool Refuse(std::wifstream& stream, DWORD error) {
  stream.setstate(std::ios::failbit);
  SetLastError(error);
  return false;
}

}  // namespace

namespace posix {

bool DescribeHostItem(const std::filesystem::path& host, WIN32_FILE_ATTRIBUTE_DATA& data) {
  struct statx info {};
  // The link is followed first. If that fails, as for a dangling link, the link itself is
  // described.
  if (statx(AT_FDCWD, host.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0 &&
      statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return false;
  }
  data = WIN32_FILE_ATTRIBUTE_DATA{};
  // Only the directory or archive attribute is set; no other attribute is derived from the mode.
  const bool folder = S_ISDIR(info.stx_mode);
  data.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  data.ftLastWriteTime = ToFileTime(info.stx_mtime);
  data.ftLastAccessTime = ToFileTime(info.stx_atime);
  // Without a birth time the file system keeps none; the last write stands in for it.
  data.ftCreationTime = (info.stx_mask & STATX_BTIME) ? ToFileTime(info.stx_btime) : data.ftLastWriteTime;
  // Folders always report size 0, whatever the host's directory size is.
  const std::uint64_t size = folder ? 0 : info.stx_size;
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  return true;
}

}  // namespace posix

bool OpenWideFileStream(std::wifstream& stream, const WCHAR* path) {
  WStringView text = path != nullptr ? WStringView(path) : WStringView();
  // An injected fault fails the open before any path is resolved.
  if (auto e = faults::Take("OpenWideFileStream", text)) return Refuse(stream, *e);
  auto machine = posix::CurrentMachine();
  if (!machine) return Refuse(stream, ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  // The path as written first: when it names a file, the case-blind walk (a look-up per
  // component) would arrive at the same file.
  std::optional<std::filesystem::path> host = machine->ExactHostPath(text);
  // The exact path is used only when it is a regular file. Anything else falls through to the
  // case-blind walk.
  if (host && std::filesystem::is_regular_file(*host, ec)) {
    stream.imbue(ClassicByteLocale());
    stream.open(*host, std::ios::in);
    if (stream.is_open()) return true;
    // Clears the failbit left by the failed open so the second attempt starts fresh.
    stream.clear();
  }
  host = machine->HostPath(text);
  if (!host) return Refuse(stream, ERROR_PATH_NOT_FOUND);
  // Opening a folder as a file is refused with access denied, as on Windows.
  if (std::filesystem::is_directory(*host, ec)) return Refuse(stream, ERROR_ACCESS_DENIED);
  stream.imbue(ClassicByteLocale());
  stream.open(*host, std::ios::in);
  if (!stream.is_open()) {
    // errno is read at once, since the exists call below may change it.
    int cause = errno;
    // ENOENT means a missing file when the parent folder exists, otherwise a missing path. So
    // C:\Data\x.txt with Data present gives ERROR_FILE_NOT_FOUND.
    return Refuse(stream, cause == EACCES ? ERROR_ACCESS_DENIED
                          : cause == ENOENT && std::filesystem::exists(host->parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                          : cause == ENOENT ? ERROR_PATH_NOT_FOUND
                                            : ERROR_GEN_FAILURE);
  }
  return true;
}

BOOL GetFileAttributesExW(const WCHAR* fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation) {
  WStringView text = fileName != nullptr ? WStringView(fileName) : WStringView();
  if (auto e = faults::Take("GetFileAttributesExW", text)) {
    SetLastError(*e);
    return FALSE;
  }
  // Only the standard information level is supported.
  if (fileName == nullptr || fileInformation == nullptr || infoLevel != GetFileExInfoStandard) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto machine = posix::CurrentMachine();
  if (!machine) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  auto& data = *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
  // The path as written first: when it names an item, the case-blind walk would arrive there too.
  std::optional<std::filesystem::path> host = machine->ExactHostPath(text);
  if (host && posix::DescribeHostItem(*host, data)) return TRUE;
  host = machine->HostPath(text);
  // The case-blind walk is tried even after the exact path resolved, since the exact form may name
  // nothing.
  if (host && posix::DescribeHostItem(*host, data)) return TRUE;
  std::error_code ec;
  // If the item is absent but its folder exists, the file is reported missing; otherwise the path
  // is.
  SetLastError(host && std::filesystem::is_directory(host->parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                              : ERROR_PATH_NOT_FOUND);
  return FALSE;
}

}  // namespace platform
