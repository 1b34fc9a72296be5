#include "platform/environment.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/posix/environment.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace platform {
namespace posix {

std::optional<WString> LookupVariable(WStringView name) {
  // Windows keeps no empty names, and "=" cannot be part of one.
  if (name.empty() || name.find(u'=') != WStringView::npos) return std::nullopt;
  // The host's environment may hold names that differ only in case (PATH and Path); the one
  // spelled as asked wins, else the first.
  std::optional<WString> folded;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    WString key = FromUtf8(text.substr(0, equals));
    if (key == name) return FromUtf8(text.substr(equals + 1));
    if (!folded && EqualsIgnoreCase(key, name)) folded = FromUtf8(text.substr(equals + 1));
  }
  if (folded) return folded;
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
