/*
 * Keeps the agent's log file on Windows through CRT descriptors: it opens the file for appending,
 * writes it in bounded pieces, and reports its identity. StateOfOpenLog reads the volume serial
 * and file index of the open descriptor. IsLogAt then compares these with whatever file the path
 * names now, so a caller can tell whether the path still leads to its log. LogRemovalWatch does
 * nothing on this platform.
 */
#include "platform/agent/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "windows_api.h"

namespace platform::agent {

int OpenLogForAppend(const std::filesystem::path& path) {
  // _O_NOINHERIT keeps child processes from getting the descriptor, and _O_APPEND puts every write
  // at the current end.
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool CreateAgentFolder(const std::filesystem::path& folder) {
  // The folder inherits the access list of the agent's data folder.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The error from create_directories is not checked; success is whether a folder exists
  // afterwards, so a folder that already exists counts.
  return std::filesystem::is_directory(folder, error);
}

void CloseLog(int fd) { ::_close(fd); }

bool AppendToLog(int fd, const char* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    // _write takes an unsigned count, so at most 1 GiB goes per call; a 3 GiB buffer takes three
    // calls.
    const std::size_t chunk = (std::min<std::size_t>)(size - written, 1u << 30);
    const int count = ::_write(fd, data + written, static_cast<unsigned>(chunk));
    // A zero or negative count ends with false; what was already written stays in the file.
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (file == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(file, &information)) return std::nullopt;
  return information;
}

std::uint64_t IndexOf(const BY_HANDLE_FILE_INFORMATION& information) {
  // The two 32-bit halves join into one index; together with the volume serial it names one file.
  return (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

}  // namespace

bool StateOfOpenLog(int fd, LogFileState& state) {
  const auto information = InformationOf(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  if (!information) return false;
  // A link count above zero means the file still has a name; the size joins its high and low
  // halves in the same way.
  state = {information->nNumberOfLinks > 0,
           static_cast<std::int64_t>((static_cast<std::uint64_t>(information->nFileSizeHigh) << 32) |
                                     information->nFileSizeLow),
           information->dwVolumeSerialNumber, IndexOf(*information)};
  return true;
}

bool IsLogAt(const std::filesystem::path& path, const LogFileState& state) {
  // Access 0 asks only for attributes, and full sharing keeps the open from clashing with the
  // log's own handle.
  const HANDLE atPath = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const auto there = InformationOf(atPath);
  if (atPath != INVALID_HANDLE_VALUE) ::CloseHandle(atPath);
  // False when nothing is at the path, or when a different file is there.
  return there && there->dwVolumeSerialNumber == state.volume && IndexOf(*there) == state.index;
}

// Windows removes no file that is open without delete sharing, as the log is: no watch is
// needed, and a watch that is never quiet makes every line look at the file.
LogRemovalWatch::LogRemovalWatch() = default;
LogRemovalWatch::~LogRemovalWatch() = default;
// False: nothing is watched here.
bool LogRemovalWatch::Arm(const std::filesystem::path&, const LogFileState&) { return false; }
void LogRemovalWatch::Disarm() {}
bool LogRemovalWatch::Quiet() { return false; }
void LogRemovalWatch::Drain() {}
bool LogRemovalWatch::Own() { return false; }

}  // namespace platform::agent
