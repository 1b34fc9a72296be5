#include "platform/environment.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/environment.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace platform {
namespace posix {

namespace {

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Names compare without regard to case; ASCII names (nearly all) without converting them.
bool SameName(std::string_view key, std::string_view wanted, WStringView wantedWide) {
  if (IsAscii(key) && IsAscii(wanted)) {
    if (key.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (FoldCase(static_cast<char16_t>(key[i])) != FoldCase(static_cast<char16_t>(wanted[i]))) return false;
    }
    return true;
  }
  return EqualsIgnoreCase(FromUtf8(key), wantedWide);
}

}  // namespace

std::optional<WString> LookupVariable(WStringView name) {
  // Windows keeps no empty names, and "=" cannot be part of one.
  if (name.empty() || name.find(u'=') != WStringView::npos) return std::nullopt;
  // The host's environment may hold names that differ only in case (PATH and Path); the one
  // spelled as asked wins, else the first.
  const std::string wanted = ToUtf8(name);
  std::optional<std::string_view> folded;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view key = text.substr(0, equals);
    if (key == wanted) return FromUtf8(text.substr(equals + 1));
    if (!folded && SameName(key, wanted, name)) folded = text.substr(equals + 1);
  }
  if (folded) return FromUtf8(*folded);
  if (auto machine = CurrentMachine()) {
    for (const auto& [key, value] : machine->Environment()) {
      if (EqualsIgnoreCase(key, name)) return value;
    }
  }
  return std::nullopt;
}

WString SystemDrive() {
  WString drive = LookupVariable(u"SystemDrive").value_or(WString());
  if (drive.size() < 2 || drive[1] != u':') return u"C:";
  return drive.substr(0, 2);
}

}  // namespace posix

DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) {
  if (auto e = faults::Take("GetEnvironmentVariableW", name != nullptr ? WStringView(name) : WStringView())) {
    SetLastError(*e);
    return 0;
  }
  std::optional<WString> value = name != nullptr ? posix::LookupVariable(name) : std::nullopt;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const auto length = static_cast<DWORD>(value->size());
  if (buffer == nullptr || size <= length) return length + 1;
  value->copy(buffer, length);
  buffer[length] = 0;
  // An empty value also returns 0: the cleared last error is how a caller tells it from a
  // missing one.
  SetLastError(ERROR_SUCCESS);
  return length;
}

const WCHAR* _wgetenv(const WCHAR* name) {
  if (auto e = faults::Take("_wgetenv", name != nullptr ? WStringView(name) : WStringView())) {
    SetLastError(*e);
    return nullptr;
  }
  if (name == nullptr || *name == 0) return nullptr;
  std::optional<WString> value = posix::LookupVariable(name);
  if (!value) return nullptr;

  // The runtime hands out pointers into its own copy of the environment; here each name keeps
  // its last value, replaced only when the variable's value has changed.
  static std::mutex mutex;
  static auto* cache = new std::unordered_map<WString, std::unique_ptr<WString>>;  // outlives callers' statics
  WString key(name);
  for (auto& c : key) c = posix::FoldCase(c);
  std::lock_guard lock(mutex);
  std::unique_ptr<WString>& stored = (*cache)[key];
  if (!stored || *stored != *value) stored = std::make_unique<WString>(std::move(*value));
  return stored->c_str();
}

}  // namespace platform
