#include "platform/faults.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform::faults {
namespace {

struct StoredFault {
  FaultId id;  // 0 for the faults read from OVX_FAULTS
  std::string call;
  DWORD error;
  WString match;
  unsigned skip;
  unsigned times;
  bool spent = false;
};

bool SameText(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

unsigned ToNumber(const std::string& text, unsigned fallback) {
  if (text.empty()) return fallback;
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 0));
}

// OVX_FAULTS="call:error[:times[:skip[:match]]];..." with the match taking the rest of the entry.
std::vector<StoredFault> FromEnvironment() {
  std::vector<StoredFault> result;
  const char* variable = std::getenv("OVX_FAULTS");
  if (variable == nullptr) return result;
  std::string all = variable;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (fields.size() < 4) {
      std::size_t colon = entry.find(':', pos);
      if (colon == std::string::npos) break;
      fields.push_back(entry.substr(pos, colon - pos));
      pos = colon + 1;
    }
    fields.push_back(entry.substr(pos));
    if (fields.size() < 2 || fields[0].empty()) continue;
    StoredFault fault{0, fields[0], static_cast<DWORD>(ToNumber(fields[1], 0)),
                      fields.size() > 4 ? FromUtf8(fields[4]) : WString(),
                      fields.size() > 3 ? ToNumber(fields[3], 0) : 0u, fields.size() > 2 ? ToNumber(fields[2], 1) : 1u};
    result.push_back(std::move(fault));
  }
  return result;
}

struct Registry {
  std::mutex mutex;
  std::vector<StoredFault> faults = FromEnvironment();
  FaultId lastId = 0;
};

Registry& Faults() {
  static Registry registry;
  return registry;
}

}  // namespace

FaultId Inject(const Fault& fault) {
  Registry& registry = Faults();
  std::lock_guard lock(registry.mutex);
  const FaultId id = ++registry.lastId;
  registry.faults.push_back(
      StoredFault{id, std::string(fault.call), fault.error, WString(fault.match), fault.skip, fault.times});
  return id;
}

void Remove(FaultId id) {
  if (id == 0) return;  // never one of the faults read from OVX_FAULTS
  Registry& registry = Faults();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.faults, [id](const StoredFault& fault) { return fault.id == id; });
}

void ClearAll() {
  Registry& registry = Faults();
  std::lock_guard lock(registry.mutex);
  registry.faults.clear();
}

std::optional<DWORD> Take(std::string_view call, WStringView argument) {
  Registry& registry = Faults();
  std::lock_guard lock(registry.mutex);
  for (StoredFault& fault : registry.faults) {
    if (fault.spent || fault.call != call) continue;
    if (!fault.match.empty() && !SameText(fault.match, argument)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    if (fault.times > 0 && --fault.times == 0) fault.spent = true;
    return fault.error;
  }
  return std::nullopt;
}

}  // namespace platform::faults
