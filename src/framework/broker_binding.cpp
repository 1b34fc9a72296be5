#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "framework/ovx_module.h"
#include "platform/agent_keys.h"
#include "platform/dynlib.h"
#include "platform/registry.h"

namespace {

constexpr platform::DWORD kPathBufferBytes = 518;

// The folder of the broker library: the agent key's "Path", taken only when it is a string of
// even size that ends in its NUL (size 0 is the empty string). Nothing is expanded.
void ReadBrokerFolder(platform::HKEY key, char16_t (&folder)[kPathBufferBytes / 2]) {
  platform::DWORD type = platform::REG_NONE;
  platform::DWORD size = kPathBufferBytes;
  auto* bytes = reinterpret_cast<platform::BYTE*>(folder);
  if (platform::RegQueryValueExW(key, u"Path", nullptr, &type, bytes, &size) != platform::ERROR_SUCCESS) {
    folder[0] = 0;
    return;
  }
  const bool isString = type == platform::REG_SZ || type == platform::REG_EXPAND_SZ;
  const bool terminated = size == 0 || (size % 2 == 0 && folder[size / 2 - 1] == 0);
  if (!isString || !terminated) folder[0] = 0;
}

// What the queue is handed: `length` bytes (zeros without a source) and one zero byte beyond
// them. Null when the length leaves no room for that byte in 32 bits, or no memory is left.
std::uint8_t* TerminatedCopy(const void* bytes, std::uint32_t length) {
  if (length == std::numeric_limits<std::uint32_t>::max()) return nullptr;
  auto* copy = new (std::nothrow) std::uint8_t[std::size_t{length} + 1]();
  if (copy != nullptr && bytes != nullptr) std::memcpy(copy, bytes, length);
  return copy;
}

}  // namespace

BrokerBinding::BrokerBinding() {
  platform::HKEY key = nullptr;
  char16_t folder[kPathBufferBytes / 2] = {};
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kAgentKey, 0, platform::KEY_READ, &key) ==
      platform::ERROR_SUCCESS) {
    ReadBrokerFolder(key, folder);
  }
  platform::SetDllDirectoryW(folder);
  try {
    Library = platform::LoadLibraryW(u"Relaybus");
  } catch (...) {
    std::printf("Relaybus.dll not loaded, access denied.\n");
    Library = nullptr;
  }
  platform::SetDllDirectoryW(nullptr);
  if (Library != nullptr) {
    auto factory = platform::GetProcAddressAs<GetEventQueueInstanceFunction>(Library, kEventQueueFactoryName);
    if (factory != nullptr) Queue = factory();
  } else {
    std::printf("Relaybus.dll not loaded.\n");
  }
  std::fflush(stdout);
  if (key != nullptr) platform::RegCloseKey(key);
}

bool BrokerBinding::Send(EventData* record) {
  if (Queue == nullptr) return false;
  // Every attempt hands the queue a fresh copy that ends in one zero byte beyond PayloadLength.
  // The record owns its payload, so the buffer the copy replaces is released.
  std::uint8_t* copy = nullptr;
  if (record->PayloadLength > 0) {
    copy = TerminatedCopy(record->Payload, record->PayloadLength);
    if (copy == nullptr) return false;  // nothing sent; the record keeps its payload
  }
  delete[] record->Payload;
  record->Payload = copy;
  return Queue->SendEvent(record);
}

bool BrokerBinding::Post(WString fullName, std::uint32_t length, const void* bytes, std::int32_t code,
                         WString moduleName) {
  EventData record;
  if (Queue == nullptr) return false;
  const auto dot = fullName.rfind(u'.');
  if (dot == WString::npos) {
    record.Source = fullName;
    record.Type = fullName;
  } else {
    record.Source = fullName.substr(0, dot);
    record.Type = fullName.substr(dot + 1);
  }
  record.CodeA = code;
  record.Sender = std::move(moduleName);
  if (length > 0) {
    record.Payload = TerminatedCopy(bytes, length);
    if (record.Payload == nullptr) return false;
    record.PayloadLength = length;
  }
  return Queue->SendEvent(&record);
}
