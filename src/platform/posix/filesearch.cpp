#include "platform/filesearch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/environment.h"
#include "platform/posix/host_error.h"
#include "platform/posix/host_item.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongPathCharacters = 32767;

class Search final : public posix::KernelObject {
 public:
  explicit Search(std::vector<WIN32_FIND_DATAW> items) : items_(std::move(items)) {}

  // The next item, or false at the end.
  bool Next(WIN32_FIND_DATAW* data) {
    std::lock_guard lock(mutex_);
    if (next_ >= items_.size()) return false;
    *data = items_[next_++];
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<WIN32_FIND_DATAW> items_;
  std::size_t next_ = 0;
};

// The pattern as the system's file name matcher sees it: Win32 turns "?" into a DOS question
// mark, "*" before a dot into a DOS star, and a dot before "?", "*" or the end into a DOS dot.
// That is why "tool?.exe" also finds tool.exe and "*.*" also finds names without a dot.
enum class Token : char16_t { Star = 1, DosStar, DosQm, DosDot };

WString Translate(WStringView pattern) {
  WString out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    const char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : u'\0';
    if (c == u'?') {
      out += static_cast<char16_t>(Token::DosQm);
    } else if (c == u'*') {
      out += static_cast<char16_t>(next == u'.' ? Token::DosStar : Token::Star);
    } else if (c == u'.' && (next == u'?' || next == u'*' || next == u'\0')) {
      out += static_cast<char16_t>(Token::DosDot);
    } else {
      out += posix::FoldCase(c);
    }
  }
  return out;
}

bool IsToken(char16_t c, Token t) { return c == static_cast<char16_t>(t); }

// Matches a name against a translated pattern without recursion: the set of pattern positions
// that the name's prefix can reach is carried along the name, one character at a time. Work is
// bounded by the pattern's length times the name's length, and memory by the pattern's length,
// whatever the pattern holds.
bool Matches(const WString& pattern, WStringView rawName) {
  WString name(rawName);
  for (auto& c : name) c = posix::FoldCase(c);
  const std::size_t lastDot = name.rfind(u'.');
  const std::size_t end = pattern.size();
  std::vector<char> reached(end + 1, 0);
  std::vector<char> next(end + 1, 0);
  reached[0] = 1;
  for (std::size_t n = 0;; ++n) {
    const bool atEnd = n == name.size();
    const bool atDot = !atEnd && name[n] == u'.';
    // Steps that take no character lead only forward, so one sweep reaches all of them.
    for (std::size_t p = 0; p < end; ++p) {
      if (!reached[p]) continue;
      const char16_t c = pattern[p];
      const bool empty = IsToken(c, Token::Star) || IsToken(c, Token::DosStar) ||
                         // "?" takes nothing at a dot or at the end of the name.
                         (IsToken(c, Token::DosQm) && (atEnd || atDot)) ||
                         // A DOS dot stands for nothing once the name has ended.
                         (IsToken(c, Token::DosDot) && atEnd);
      if (empty) reached[p + 1] = 1;
    }
    if (atEnd) return reached[end] != 0;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t p = 0; p < end; ++p) {
      if (!reached[p]) continue;
      const char16_t c = pattern[p];
      std::size_t to = end + 1;  // none
      if (IsToken(c, Token::Star)) {
        to = p;
      } else if (IsToken(c, Token::DosStar)) {
        // Any run of characters that stops short of the name's last dot.
        if (n != lastDot) to = p;
      } else if (IsToken(c, Token::DosQm)) {
        if (!atDot) to = p + 1;
      } else if (IsToken(c, Token::DosDot)) {
        if (atDot) to = p + 1;
      } else if (name[n] == c) {
        to = p + 1;
      }
      if (to <= end) {
        next[to] = 1;
        any = true;
      }
    }
    if (!any) return false;
    reached.swap(next);
  }
}


// Fills an item from the file; false when it cannot be read.
bool Describe(const fs::path& host, WStringView name, WIN32_FIND_DATAW* data) {
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!posix::DescribeHostItem(host, attributes)) return false;
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = attributes.dwFileAttributes;
  data->ftCreationTime = attributes.ftCreationTime;
  data->ftLastAccessTime = attributes.ftLastAccessTime;
  data->ftLastWriteTime = attributes.ftLastWriteTime;
  data->nFileSizeHigh = attributes.nFileSizeHigh;
  data->nFileSizeLow = attributes.nFileSizeLow;
  const std::size_t length = std::min<std::size_t>(name.size(), MAX_PATH - 1);
  name.copy(data->cFileName, length);
  data->cFileName[length] = 0;
  return true;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The Windows folder of a search text's folder part ("C:\Data\", "\Data\", "C:"), with a
// drive; nullopt for forms the emulation has no folder for (relative, UNC).
std::optional<WString> WithDrive(WStringView folder) {
  if (folder.size() >= 2 && folder[1] == u':') return WString(folder);
  if (folder.size() >= 1 && IsSeparator(folder[0]) && !(folder.size() >= 2 && IsSeparator(folder[1]))) {
    // Rooted without a drive: on the current drive, taken to be the system drive.
    return posix::SystemDrive() + WString(folder);
  }
  return std::nullopt;
}

}  // namespace

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) {
  if (auto e = faults::Take("FindFirstFileW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  if (fileName == nullptr || findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  WStringView text(fileName);
  // The system makes a path of the whole text before it searches: without the long-path prefix
  // that path holds fewer than MAX_PATH characters, with it at most 32,767. A longer text names
  // no path at all.
  const bool longPath = text.substr(0, 4) == u"\\\\?\\";
  if (text.size() > (longPath ? kLongPathCharacters : MAX_PATH - 1)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (longPath) text.remove_prefix(4);
  if (text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A trailing backslash names no item: there is nothing to match.
  if (IsSeparator(text.back())) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::size_t slash = text.find_last_of(u"\\/");
  std::size_t split = slash != WStringView::npos ? slash + 1 : (text.size() >= 2 && text[1] == u':' ? 2 : 0);
  WStringView pattern = text.substr(split);
  std::optional<WString> folder = split > 0 ? WithDrive(text.substr(0, split)) : std::nullopt;
  auto machine = posix::CurrentMachine();
  std::optional<fs::path> host;
  if (folder && machine != nullptr) host = machine->HostPath(*folder);
  std::error_code ec;
  if (!host || pattern.empty()) {
    SetLastError(host ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!fs::is_directory(*host, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  const WString translated = Translate(pattern);
  std::vector<WIN32_FIND_DATAW> items;
  WIN32_FIND_DATAW item;
  // NTFS gives "." and ".." first in every folder but a drive's root, which has neither.
  const posix::Drive* drive = machine->FindDrive((*folder)[0]);
  const bool isRoot = drive != nullptr && fs::equivalent(*host, drive->folder, ec);
  if (!isRoot) {
    if (Matches(translated, u".") && Describe(*host, u".", &item)) items.push_back(item);
    if (Matches(translated, u"..") && Describe(host->parent_path(), u"..", &item)) items.push_back(item);
  }
  const std::size_t dots = items.size();
  fs::directory_iterator entries(*host, ec);
  if (ec) {
    SetLastError(posix::Win32ErrorFromErrno(ec.value()));
    return INVALID_HANDLE_VALUE;
  }
  for (const auto& entry : entries) {
    WString name = FromUtf8(entry.path().filename().string());
    if (!Matches(translated, name)) continue;
    if (Describe(entry.path(), name, &item)) items.push_back(item);
  }
  // NTFS keeps a folder's names in the order of their upper-case forms.
  auto key = [](const WIN32_FIND_DATAW& data) {
    WString folded(data.cFileName);
    for (auto& c : folded) c = posix::FoldCase(c);
    return folded;
  };
  std::sort(items.begin() + static_cast<std::ptrdiff_t>(dots), items.end(),
            [&](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) { return key(a) < key(b); });
  if (items.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findData = items.front();
  items.erase(items.begin());
  return posix::RegisterHandle(std::make_unique<Search>(std::move(items)));
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData) {
  if (auto e = faults::Take("FindNextFileW")) {
    SetLastError(*e);
    return FALSE;
  }
  auto* search = posix::LookupHandleAs<Search>(find);
  if (search == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!search->Next(findData)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (auto e = faults::Take("FindClose")) {
    SetLastError(*e);
    return FALSE;
  }
  if (posix::LookupHandleAs<Search>(find) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return posix::ReleaseHandle(find) ? TRUE : FALSE;
}

}  // namespace platform
