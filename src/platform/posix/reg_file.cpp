#include "platform/posix/reg_file.h"

#include <algorithm>
#include <optional>

#include "platform/posix/machine.h"
#include "platform/text.h"

namespace platform::posix {
namespace {

constexpr DWORD kRegSz = 1;
constexpr DWORD kRegBinary = 3;
constexpr DWORD kRegDword = 4;

WString Folded(WStringView name) {
  WString result(name);
  for (char16_t& c : result) c = FoldCase(c);
  return result;
}

// --- Reading ---------------------------------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

WStringView Trim(WStringView text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(WStringView text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to 8 hex digits, nothing else.
std::optional<DWORD> ParseHexNumber(WStringView text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  DWORD value = 0;
  for (char16_t c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  return value;
}

// "aa,bb,..." with blanks anywhere; an empty list is no bytes.
std::optional<std::vector<BYTE>> ParseHexBytes(WStringView text) {
  std::vector<BYTE> bytes;
  WString token;
  auto finish = [&]() {
    if (token.empty() || token.size() > 2) return false;
    bytes.push_back(static_cast<BYTE>(*ParseHexNumber(token)));
    token.clear();
    return true;
  };
  for (char16_t c : text) {
    if (IsBlank(c)) continue;
    if (c == u',') {
      if (!finish()) return std::nullopt;
    } else if (HexDigit(c) >= 0) {
      token.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (!token.empty() && !finish()) return std::nullopt;
  return bytes;
}

// A quoted text starting at text[pos] == '"', with \\ and \" unescaped. Moves pos past the
// closing quote. Any other backslash is kept as written, as the registry editor keeps it.
std::optional<WString> ParseQuoted(WStringView text, std::size_t& pos) {
  WString result;
  for (++pos; pos < text.size(); ++pos) {
    char16_t c = text[pos];
    if (c == u'"') {
      ++pos;
      return result;
    }
    if (c == u'\\' && pos + 1 < text.size() && (text[pos + 1] == u'\\' || text[pos + 1] == u'"')) ++pos;
    result.push_back(text[pos]);
  }
  return std::nullopt;
}

std::vector<BYTE> StringBytes(WStringView text) {
  std::vector<BYTE> bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  bytes.push_back(0);  // the terminator the registry editor stores with every "text"
  bytes.push_back(0);
  return bytes;
}

std::vector<WStringView> SplitPath(WStringView path) {
  std::vector<WStringView> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(u'\\', pos);
    if (end == WStringView::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

class Parser {
 public:
  Parser(WStringView text, RegKey& root) : text_(text), root_(root) {}

  void Run() {
    if (!text_.empty() && text_.front() == u'\uFEFF') text_.remove_prefix(1);
    while (auto line = NextLine()) {
      WStringView trimmed = Trim(*line);
      if (trimmed.empty() || trimmed.front() == u';') continue;
      if (trimmed.front() == u'[') {
        Section(trimmed);
      } else if (trimmed.front() == u'"' || trimmed.front() == u'@') {
        Value(trimmed);
      }
      // Anything else (the header line, REGEDIT4, stray text) is passed over.
    }
  }

 private:
  std::optional<WStringView> NextLine() {
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t end = text_.find_first_of(u"\r\n", pos_);
    if (end == WStringView::npos) end = text_.size();
    WStringView line = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (pos_ < text_.size() && text_[pos_] == u'\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == u'\n') ++pos_;
    return line;
  }

  void Section(WStringView line) {
    current_ = nullptr;
    std::size_t close = line.rfind(u']');
    if (close == WStringView::npos) return;
    WStringView path = line.substr(1, close - 1);
    bool remove = !path.empty() && path.front() == u'-';
    if (remove) path.remove_prefix(1);
    std::vector<WStringView> parts = SplitPath(path);
    if (parts.empty()) return;
    if (remove) {
      RegKey* parent = &root_;
      for (std::size_t i = 0; i + 1 < parts.size() && parent != nullptr; ++i) parent = parent->FindChild(parts[i]);
      // The parent stays, even when nothing else names it any more.
      if (parent != nullptr && parent->RemoveChild(parts.back())) parent->listed = true;
      return;
    }
    RegKey* key = &root_;
    for (WStringView part : parts) key = &key->Child(part);
    key->listed = true;
    current_ = key;
  }

  void Value(WStringView line) {
    std::size_t pos = 0;
    WString name;
    if (line.front() == u'@') {
      pos = 1;
    } else {
      auto quoted = ParseQuoted(line, pos);
      if (!quoted) return;
      name = std::move(*quoted);
    }
    WStringView rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != u'=') return;
    WStringView data = Trim(rest.substr(1));

    // Hex data may run over several lines, each but the last ending in a backslash.
    WString joined;
    if (StartsWithNoCase(data, u"hex") && data.back() == u'\\') {
      joined.assign(data);
      while (!joined.empty() && joined.back() == u'\\') {
        joined.pop_back();
        auto next = NextLine();
        if (!next) break;
        joined.append(Trim(*next));
      }
      data = joined;
    }
    if (current_ == nullptr) return;

    if (data == u"-") {
      current_->DeleteValue(name);
      return;
    }
    if (!data.empty() && data.front() == u'"') {
      std::size_t at = 0;
      auto text = ParseQuoted(data, at);
      if (!text || !Trim(data.substr(at)).empty()) return;
      current_->SetValue(name, kRegSz, StringBytes(*text));
      return;
    }
    if (StartsWithNoCase(data, u"dword:")) {
      auto number = ParseHexNumber(data.substr(6));
      if (!number) return;
      BYTE bytes[4] = {static_cast<BYTE>(*number), static_cast<BYTE>(*number >> 8), static_cast<BYTE>(*number >> 16),
                       static_cast<BYTE>(*number >> 24)};
      current_->SetValue(name, kRegDword, bytes);
      return;
    }
    if (!StartsWithNoCase(data, u"hex")) return;
    data.remove_prefix(3);
    DWORD type = kRegBinary;
    if (!data.empty() && data.front() == u'(') {
      std::size_t close = data.find(u')');
      if (close == WStringView::npos) return;
      auto number = ParseHexNumber(data.substr(1, close - 1));
      if (!number) return;
      type = *number;
      data.remove_prefix(close + 1);
    }
    if (data.empty() || data.front() != u':') return;
    auto bytes = ParseHexBytes(data.substr(1));
    if (!bytes) return;
    current_->SetValue(name, type, *bytes);
  }

  WStringView text_;
  std::size_t pos_ = 0;
  RegKey& root_;
  RegKey* current_ = nullptr;
};

// --- Writing ---------------------------------------------------------------------------------

constexpr std::size_t kLineWidth = 80;

void AppendEscaped(WString& out, WStringView text) {
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
}

void AppendAscii(WString& out, std::string_view text) { out.append(text.begin(), text.end()); }

void AppendHex(WString& out, DWORD value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(static_cast<char16_t>(kDigits[(value >> shift) & 0xF]));
}

// A REG_SZ goes out as "text" only when that reads back as the very same bytes: an even size,
// one terminating NUL and no other, and no line break. Anything else goes out as hex(1).
std::optional<WString> PlainText(const std::vector<BYTE>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  WString text;
  for (std::size_t i = 0; i < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (text.back() != 0) return std::nullopt;
  text.pop_back();
  if (text.find_first_of(WStringView(u"\0\r\n", 3)) != WString::npos) return std::nullopt;
  return text;
}

void AppendValue(WString& out, const RegValue& value) {
  std::size_t lineStart = out.size();
  if (value.name.empty()) {
    out.push_back(u'@');
  } else {
    out.push_back(u'"');
    AppendEscaped(out, value.name);
    out.push_back(u'"');
  }
  out.push_back(u'=');
  if (value.type == kRegSz) {
    if (auto text = PlainText(value.data)) {
      out.push_back(u'"');
      AppendEscaped(out, *text);
      out += u"\"\r\n";
      return;
    }
  }
  if (value.type == kRegDword && value.data.size() == 4) {
    AppendAscii(out, "dword:");
    DWORD number = static_cast<DWORD>(value.data[0]) | static_cast<DWORD>(value.data[1]) << 8 |
                   static_cast<DWORD>(value.data[2]) << 16 | static_cast<DWORD>(value.data[3]) << 24;
    AppendHex(out, number, 8);
    out += u"\r\n";
    return;
  }
  AppendAscii(out, "hex");
  if (value.type != kRegBinary) {
    out.push_back(u'(');
    int digits = 1;
    while (digits < 8 && (value.type >> (digits * 4)) != 0) ++digits;
    AppendHex(out, value.type, digits);
    out.push_back(u')');
  }
  out.push_back(u':');
  std::size_t column = out.size() - lineStart;
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    // Each line holds whole "xx," items and ends in a backslash within the width.
    if (i > 0 && column + 3 > kLineWidth - 1) {
      out += u"\\\r\n  ";
      column = 2;
    }
    AppendHex(out, value.data[i], 2);
    column += 2;
    if (i + 1 < value.data.size()) {
      out.push_back(u',');
      ++column;
    }
  }
  out += u"\r\n";
}

void AppendKey(WString& out, const RegKey& key, WString& path) {
  if (key.listed || !key.Values().empty()) {
    out.push_back(u'[');
    out += path;
    out += u"]\r\n";
    for (const RegValue& value : key.Values()) AppendValue(out, value);
    out += u"\r\n";
  }
  for (const auto& child : key.Children()) {
    std::size_t length = path.size();
    path.push_back(u'\\');
    path += child->Name();
    AppendKey(out, *child, path);
    path.resize(length);
  }
}

}  // namespace

// --- RegKey ----------------------------------------------------------------------------------

RegKey* RegKey::FindChild(WStringView name) {
  auto found = childIndex_.find(Folded(name));
  return found == childIndex_.end() ? nullptr : found->second;
}

const RegKey* RegKey::FindChild(WStringView name) const { return const_cast<RegKey*>(this)->FindChild(name); }

RegKey& RegKey::Child(WStringView name) {
  WString folded = Folded(name);
  auto found = childIndex_.find(folded);
  if (found != childIndex_.end()) return *found->second;
  children_.push_back(std::make_unique<RegKey>(WString(name)));
  childIndex_.emplace(std::move(folded), children_.back().get());
  return *children_.back();
}

bool RegKey::RemoveChild(WStringView name) {
  auto found = childIndex_.find(Folded(name));
  if (found == childIndex_.end()) return false;
  RegKey* child = found->second;
  childIndex_.erase(found);
  children_.erase(std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; }));
  return true;
}

const RegValue* RegKey::FindValue(WStringView name) const {
  auto found = valueIndex_.find(Folded(name));
  return found == valueIndex_.end() ? nullptr : &values_[found->second];
}

bool RegKey::SetValue(WStringView name, DWORD type, std::span<const BYTE> data) {
  WString folded = Folded(name);
  auto found = valueIndex_.find(folded);
  if (found != valueIndex_.end()) {
    RegValue& value = values_[found->second];
    if (value.type == type && std::equal(value.data.begin(), value.data.end(), data.begin(), data.end())) return false;
    value.type = type;
    value.data.assign(data.begin(), data.end());
    return true;
  }
  values_.push_back(RegValue{WString(name), type, std::vector<BYTE>(data.begin(), data.end())});
  valueIndex_.emplace(std::move(folded), values_.size() - 1);
  return true;
}

bool RegKey::DeleteValue(WStringView name) {
  auto found = valueIndex_.find(Folded(name));
  if (found == valueIndex_.end()) return false;
  std::size_t index = found->second;
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
  valueIndex_.erase(found);
  for (auto& [key, position] : valueIndex_) {
    if (position > index) --position;
  }
  return true;
}

// --- The file --------------------------------------------------------------------------------

WString DecodeRegText(std::string_view bytes) {
  auto utf16 = [](std::string_view raw) {
    WString text;
    text.reserve(raw.size() / 2);
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8));
    }
    return text;
  };
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return utf16(bytes.substr(2));
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return FromUtf8(bytes.substr(3));
  // UTF-16 without its mark: the header's first letter is followed by a zero byte.
  if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') return utf16(bytes);
  return FromUtf8(bytes);
}

void ParseRegFile(std::string_view bytes, RegKey& root) {
  WString text = DecodeRegText(bytes);
  Parser(text, root).Run();
}

std::string FormatRegFile(const RegKey& root) {
  WString text = u"Windows Registry Editor Version 5.00\r\n\r\n";
  WString path;
  for (const auto& hive : root.Children()) {
    path = hive->Name();
    AppendKey(text, *hive, path);
  }
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

}  // namespace platform::posix
