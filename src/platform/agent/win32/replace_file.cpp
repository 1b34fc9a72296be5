#include "platform/agent/replace_file.h"

#include <algorithm>
#include <string>

#include "windows_api.h"

namespace platform::agent {
namespace {

bool Failed(const char* doing, const std::filesystem::path& path, DWORD error, std::string& reason) {
  reason = std::string(doing) + " " + path.string() + ": error " + std::to_string(error);
  return false;
}

}  // namespace

bool ReplaceWholeFile(const std::filesystem::path& path, std::string_view contents, std::string& reason) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Failed("cannot replace", path, ERROR_DIRECTORY, reason);
  }
  std::filesystem::path temporary = path;
  temporary += L".new";
  // A file left by a process that stopped half-way, or a link planted there: deleting a link
  // deletes the link itself.
  if (!::DeleteFileW(temporary.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Failed("cannot remove", temporary, ::GetLastError(), reason);
  }
  // A new file only, and a reparse point at its place opened as itself, never followed. The
  // file takes the access list of the agent's folder, as its logs do.
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failed("cannot create", temporary, ::GetLastError(), reason);
  bool written = true;
  for (std::string_view left = contents; written && !left.empty();) {
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>((std::min<std::size_t>)(left.size(), 1u << 30));
    written = ::WriteFile(file, left.data(), chunk, &count, nullptr) && count > 0;
    left.remove_prefix(count);
  }
  const DWORD writeError = written ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(file);
  if (!written) {
    ::DeleteFileW(temporary.c_str());
    return Failed("cannot write", temporary, writeError, reason);
  }
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return Failed("cannot replace", path, error, reason);
  }
  return true;
}

}  // namespace platform::agent
