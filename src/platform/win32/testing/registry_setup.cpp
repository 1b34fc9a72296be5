#include "registry_setup.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "platform/text.h"
#include "../windows_api.h"

#include <sddl.h>

namespace platform::testing {
namespace {

struct KeyPath {
  ::HKEY root;
  std::wstring path;  // below the root
};

std::wstring WideOf(std::string_view text) {
  WString wide = FromUtf8(text);
  return std::wstring(wide.begin(), wide.end());
}

std::optional<KeyPath> ParseKeyPath(std::string_view name) {
  struct Root {
    std::string_view name;
    ::HKEY key;
  } const roots[] = {{"HKEY_LOCAL_MACHINE", reinterpret_cast<::HKEY>(HKEY_LOCAL_MACHINE)},
                     {"HKEY_CURRENT_USER", reinterpret_cast<::HKEY>(HKEY_CURRENT_USER)},
                     {"HKEY_CLASSES_ROOT", reinterpret_cast<::HKEY>(HKEY_CLASSES_ROOT)},
                     {"HKEY_USERS", reinterpret_cast<::HKEY>(HKEY_USERS)}};
  const std::size_t slash = name.find('\\');
  const std::string_view rootName = name.substr(0, slash);
  for (const Root& root : roots) {
    if (rootName == root.name) {
      return KeyPath{root.key, slash == std::string_view::npos ? std::wstring() : WideOf(name.substr(slash + 1))};
    }
  }
  return std::nullopt;
}

bool KeyExists(const KeyPath& key) {
  ::HKEY opened = nullptr;
  if (::RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  ::RegCloseKey(opened);
  return true;
}

// The outermost key of `name` that does not exist yet; empty when all of it exists.
std::string FirstMissing(std::string_view name) {
  std::size_t end = name.find('\\');
  while (end != std::string_view::npos || !name.empty()) {
    const std::string_view prefix = name.substr(0, end);
    if (prefix.find('\\') != std::string_view::npos) {
      auto key = ParseKeyPath(prefix);
      if (key && !KeyExists(*key)) return std::string(prefix);
    }
    if (end == std::string_view::npos) break;
    end = name.find('\\', end + 1);
  }
  return {};
}

// A quoted text with the registry editor's escapes (\\ and \"); `pos` ends past the closing quote.
std::optional<std::string> Quoted(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string text;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '\\' && pos + 1 < line.size()) {
      text.push_back(line[++pos]);
    } else if (c == '"') {
      ++pos;
      return text;
    } else {
      text.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<BYTE>> HexBytes(std::string_view text) {
  std::vector<BYTE> bytes;
  std::string digits;
  auto flush = [&]() -> bool {
    if (digits.empty()) return true;
    if (digits.size() > 2) return false;
    bytes.push_back(static_cast<BYTE>(std::stoul(digits, nullptr, 16)));
    digits.clear();
    return true;
  };
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else if (c == ',') {
      if (!flush()) return std::nullopt;
    } else if (c != ' ' && c != '\t') {
      return std::nullopt;
    }
  }
  if (!flush()) return std::nullopt;
  return bytes;
}

struct Value {
  DWORD type;
  std::vector<BYTE> data;
};

std::optional<Value> ParseData(std::string_view text) {
  if (!text.empty() && text.front() == '"') {
    std::size_t pos = 0;
    auto quoted = Quoted(text, pos);
    if (!quoted) return std::nullopt;
    WString wide = FromUtf8(*quoted);
    Value value{REG_SZ, {}};
    for (char16_t c : wide) {
      value.data.push_back(static_cast<BYTE>(c & 0xFF));
      value.data.push_back(static_cast<BYTE>(c >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
  }
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.rfind("dword:", 0) == 0) {
    const unsigned long number = std::stoul(lower.substr(6), nullptr, 16);
    return Value{REG_DWORD, {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                             static_cast<BYTE>(number >> 24)}};
  }
  DWORD type = REG_BINARY;
  std::size_t colon = lower.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = lower.substr(0, colon);
  if (kind.rfind("hex(", 0) == 0 && kind.back() == ')') {
    type = static_cast<DWORD>(std::stoul(kind.substr(4, kind.size() - 5), nullptr, 16));
  } else if (kind != "hex") {
    return std::nullopt;
  }
  auto bytes = HexBytes(lower.substr(colon + 1));
  if (!bytes) return std::nullopt;
  return Value{type, std::move(*bytes)};
}

// Logical lines: a line ending in a backslash goes on in the next one.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!current.empty()) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    current += line;
    if (!current.empty() && current.back() == '\\' && current.find('=') != std::string::npos) {
      current.pop_back();
    } else {
      lines.push_back(std::move(current));
      current.clear();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() { Reset(); }
  void Reset(::HKEY key = nullptr) {
    if (key_ != nullptr) ::RegCloseKey(key_);
    key_ = key;
  }
  ::HKEY get() const { return key_; }

 private:
  ::HKEY key_ = nullptr;
};

}  // namespace

std::vector<std::string> ImportRegistryText(std::string_view text) {
  std::vector<std::string> created;
  OpenKey current;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == ';' || line.rfind("Windows Registry Editor", 0) == 0 || line == "REGEDIT4") {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      current.Reset();
      std::string_view name(line);
      name = name.substr(1, name.size() - 2);
      const bool remove = !name.empty() && name.front() == '-';
      if (remove) name.remove_prefix(1);
      auto key = ParseKeyPath(name);
      if (!key) throw std::runtime_error("test registry: unknown root in [" + std::string(name) + "]");
      if (remove) {
        ::RegDeleteTreeW(key->root, key->path.c_str());
        ::RegDeleteKeyW(key->root, key->path.c_str());
        continue;
      }
      std::string missing = FirstMissing(name);
      if (!missing.empty() && std::none_of(created.begin(), created.end(), [&](const std::string& outer) {
            return missing == outer || missing.rfind(outer + "\\", 0) == 0;
          })) {
        created.push_back(missing);
      }
      ::HKEY opened = nullptr;
      LSTATUS status = ::RegCreateKeyExW(key->root, key->path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened,
                                         nullptr);
      if (status != ERROR_SUCCESS) {
        throw std::runtime_error("test registry: cannot create [" + std::string(name) + "], error " +
                                 std::to_string(status));
      }
      current.Reset(opened);
      continue;
    }
    if (current.get() == nullptr) continue;  // values before any section, as the editor ignores them
    std::wstring valueName;
    std::size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else {
      auto name = Quoted(line, pos);
      if (!name) continue;
      valueName = WideOf(*name);
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    std::string_view data = std::string_view(line).substr(pos + 1);
    if (data == "-") {
      ::RegDeleteValueW(current.get(), valueName.c_str());
      continue;
    }
    std::optional<Value> value;
    try {
      value = ParseData(data);
    } catch (const std::exception&) {
      value.reset();
    }
    if (!value) continue;
    ::RegSetValueExW(current.get(), valueName.c_str(), 0, value->type, value->data.data(),
                     static_cast<::DWORD>(value->data.size()));
  }
  return created;
}

void RemoveRegistryKeys(const std::vector<std::string>& keys) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    auto key = ParseKeyPath(*it);
    if (!key || key->path.empty()) continue;
    ::RegDeleteTreeW(key->root, key->path.c_str());
    ::RegDeleteKeyW(key->root, key->path.c_str());
  }
}

bool SetKeyReadOnly(std::string_view name, bool readOnly) {
  auto key = ParseKeyPath(name);
  if (!key) return false;
  // Protected, so that nothing is inherited from the parent: everyone (WD) gets KEY_READ (KR)
  // or KEY_ALL_ACCESS (KA). The owner may always change the list again.
  const wchar_t* text = readOnly ? L"D:P(A;;KR;;;WD)" : L"D:P(A;;KA;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  ::HKEY opened = nullptr;
  LONG status = ::RegOpenKeyExW(key->root, key->path.c_str(), 0, WRITE_DAC, &opened);
  if (status == ERROR_SUCCESS) {
    status = ::RegSetKeySecurity(opened, DACL_SECURITY_INFORMATION, descriptor);
    ::RegCloseKey(opened);
  }
  ::LocalFree(descriptor);
  return status == ERROR_SUCCESS;
}

}  // namespace platform::testing
