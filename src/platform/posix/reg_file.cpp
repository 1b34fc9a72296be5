#include "platform/posix/reg_file.h"

#include <algorithm>
#include <optional>

#include "platform/posix/machine.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::posix {
namespace {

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

// A quoted text starting at text[pos] == '"', with \\ and \" unescaped and \n and \r read as the
// line breaks they stand for, as the registry editor reads them. Moves pos past the closing
// quote. Any other backslash is kept as written, as the registry editor keeps it.
std::optional<WString> ParseQuoted(WStringView text, std::size_t& pos) {
  WString result;
  for (++pos; pos < text.size(); ++pos) {
    char16_t c = text[pos];
    if (c == u'"') {
      ++pos;
      return result;
    }
    if (c == u'\\' && pos + 1 < text.size()) {
      const char16_t next = text[pos + 1];
      if (next == u'\\' || next == u'"' || next == u'n' || next == u'r') {
        ++pos;
        result.push_back(next == u'n' ? u'\n' : next == u'r' ? u'\r' : next);
        continue;
      }
    }
    result.push_back(c);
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

// The roots a section may start with: Windows' own, whether or not the emulation serves them.
constexpr std::u16string_view kRootNames[] = {u"HKEY_LOCAL_MACHINE", u"HKEY_CURRENT_USER", u"HKEY_CLASSES_ROOT",
                                              u"HKEY_USERS", u"HKEY_CURRENT_CONFIG"};

bool IsRootName(WStringView name) {
  return std::any_of(std::begin(kRootNames), std::end(kRootNames),
                     [&](std::u16string_view root) { return EqualsIgnoreCase(name, root); });
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A byte of a UTF-8 file that is not part of a well-formed sequence is read as the unit
// U+DC00 + byte: a low surrogate with no high one before it, which well-formed text never
// decodes to. The line keeps its bytes that way (the parser skips and keeps it), and its
// report can show where they were.
constexpr char16_t kEscapedByteBase = 0xDC00;
bool IsEscapedByte(WStringView text, std::size_t at) {
  return text[at] >= kEscapedByteBase + 0x80 && text[at] <= kEscapedByteBase + 0xFF &&
         (at == 0 || !IsHighSurrogate(text[at - 1]));
}

bool HoldsEscapedByte(WStringView text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsEscapedByte(text, i)) return true;
  }
  return false;
}

// A section line must be text: a surrogate without its partner makes it none. (A line of a
// UTF-8 file that held bytes that are not UTF-8 comes back so from the UTF-16 file written
// after it, and must stay a line that does not parse, not become a key that takes the lines
// below it.)
bool HoldsUnpairedSurrogate(WStringView text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i])) {
      if (i + 1 == text.size() || !IsLowSurrogate(text[i + 1])) return true;
      ++i;
    } else if (IsLowSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

// UTF-8 as the parser reads it: well-formed sequences as their characters, every other byte
// escaped (see IsEscapedByte), so that nothing is dropped.
WString DecodeUtf8KeepingBytes(std::string_view bytes) {
  WString text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    }
    // The well-formed sequences: the length from the lead byte, and the range of the second
    // byte that excludes overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    bool wellFormed = length > 0 && i + length <= bytes.size();
    char32_t code = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char from = k == 1 ? low : 0x80, to = k == 1 ? high : 0xBF;
      wellFormed = next >= from && next <= to;
      code = (code << 6) | (next & 0x3F);
    }
    if (!wellFormed) {
      text.push_back(static_cast<char16_t>(kEscapedByteBase + lead));
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return text;
}

bool IsHeader(WStringView line) {
  return EqualsIgnoreCase(line, u"Windows Registry Editor Version 5.00") || EqualsIgnoreCase(line, u"REGEDIT4");
}

// REGEDIT4 files are ANSI text (code page 1252); its bytes 0x80-0x9F are not Latin-1.
char16_t FromCodePage1252(unsigned char byte) {
  static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : static_cast<char16_t>(byte);
}

// In a REGEDIT4 file, hex(2) and hex(7) list ANSI bytes; the registry holds them as UTF-16.
std::vector<BYTE> WidenAnsi(const std::vector<BYTE>& bytes) {
  std::vector<BYTE> wide;
  wide.reserve(bytes.size() * 2);
  for (BYTE b : bytes) {
    char16_t c = FromCodePage1252(b);
    wide.push_back(static_cast<BYTE>(c & 0xFF));
    wide.push_back(static_cast<BYTE>(c >> 8));
  }
  return wide;
}

class Parser {
 public:
  Parser(WStringView text, bool escapedBytes, RegKey& root, std::vector<RegFileDamage>* damaged)
      : text_(text), escapedBytes_(escapedBytes), root_(root), damaged_(damaged) {}

  void Run() {
    if (!text_.empty() && text_.front() == u'\uFEFF') text_.remove_prefix(1);
    bool first = true;
    while (auto line = NextLine()) {
      itemStart_ = lineNumber_;
      itemBegin_ = lineBegin_;
      WStringView trimmed = Trim(*line);
      if (trimmed.empty() || trimmed.front() == u';') continue;
      if (first && EqualsIgnoreCase(trimmed, u"REGEDIT4")) ansi_ = true;
      first = false;
      if (IsHeader(trimmed)) continue;
      if (escapedBytes_ && HoldsEscapedByte(trimmed)) {
        if (trimmed.front() == u'[') current_ = nullptr;  // as any section that does not parse
        Damaged(u"text that is not valid UTF-8");
      } else if (trimmed.front() == u'[') {
        Section(trimmed);
      } else if (trimmed.front() == u'"' || trimmed.front() == u'@') {
        Value(trimmed);
      } else {
        Damaged(u"not a key, a value or a comment");
      }
    }
  }

 private:
  std::optional<WStringView> NextLine() {
    if (pos_ >= text_.size()) return std::nullopt;
    lineBegin_ = pos_;
    ++lineNumber_;
    std::size_t end = text_.find_first_of(u"\r\n", pos_);
    if (end == WStringView::npos) end = text_.size();
    WStringView line = text_.substr(pos_, end - pos_);
    pos_ = end;
    lineEnd_ = end;
    if (pos_ < text_.size() && text_[pos_] == u'\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == u'\n') ++pos_;
    return line;
  }

  // The line (or the lines of one continued value) just read is kept as written, to be
  // written back unchanged, and reported with the number of its first line.
  void Damaged(std::u16string_view reason) {
    WString kept;
    std::size_t pos = itemBegin_;
    // Physical lines from the item's first to the last one read, each without its line end.
    while (pos < lineEnd_) {
      std::size_t end = text_.find_first_of(u"\r\n", pos);
      if (end == WStringView::npos || end > lineEnd_) end = lineEnd_;
      if (!kept.empty() || pos > itemBegin_) kept += u"\r\n";
      kept.append(text_.substr(pos, end - pos));
      pos = end;
      if (pos < text_.size() && text_[pos] == u'\r') ++pos;
      if (pos < text_.size() && text_[pos] == u'\n') ++pos;
    }
    root_.keptLines.push_back(kept);
    if (damaged_ != nullptr) {
      std::size_t firstEnd = kept.find(u"\r\n");
      damaged_->push_back(RegFileDamage{itemStart_, WString(reason), kept.substr(0, firstEnd)});
    }
  }

  void Section(WStringView line) {
    current_ = nullptr;
    if (HoldsUnpairedSurrogate(line)) return Damaged(u"section with a surrogate that has no partner");
    std::size_t close = line.rfind(u']');
    if (close == WStringView::npos) return Damaged(u"section header without its closing bracket");
    WStringView path = line.substr(1, close - 1);
    bool remove = !path.empty() && path.front() == u'-';
    if (remove) path.remove_prefix(1);
    std::vector<WStringView> parts = SplitPath(path);
    if (parts.empty() || !IsRootName(parts.front())) return Damaged(u"section that does not start with a root key");
    if (parts.size() - 1 > kMaxKeyDepth) return Damaged(u"key deeper than 512 levels");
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
      if (!quoted) return Damaged(u"value name without its closing quote");
      name = std::move(*quoted);
    }
    WStringView rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != u'=') return Damaged(u"value name not followed by '='");
    WStringView data = Trim(rest.substr(1));

    // Hex data may run over several lines, each but the last ending in a backslash. A line that
    // does not go on with hex digits ends the value unfinished (it is then read as a line of its
    // own, as the registry editor reads it); the end of the file ends it as it stands.
    WString joined;
    if (StartsWithNoCase(data, u"hex") && !data.empty() && data.back() == u'\\') {
      joined.assign(data);
      while (!joined.empty() && joined.back() == u'\\') {
        joined.pop_back();
        std::size_t savedPos = pos_, savedBegin = lineBegin_, savedEnd = lineEnd_, savedNumber = lineNumber_;
        auto next = NextLine();
        if (!next) break;
        WStringView more = Trim(*next);
        if (more.empty() || HexDigit(more.front()) < 0) {
          pos_ = savedPos;
          lineBegin_ = savedBegin;
          lineEnd_ = savedEnd;
          lineNumber_ = savedNumber;
          return Damaged(u"hex data continued with '\\' on a line that no hex data follows");
        }
        joined.append(more);
      }
      data = joined;
    }
    if (current_ == nullptr) return Damaged(u"value outside any key");

    if (data == u"-") {
      current_->DeleteValue(name);
      return;
    }
    if (!data.empty() && data.front() == u'"') {
      std::size_t at = 0;
      auto text = ParseQuoted(data, at);
      if (!text) return Damaged(u"text without its closing quote");
      if (!Trim(data.substr(at)).empty()) return Damaged(u"text followed by more than its closing quote");
      current_->SetValue(name, REG_SZ, StringBytes(*text));
      return;
    }
    if (StartsWithNoCase(data, u"dword:")) {
      auto number = ParseHexNumber(data.substr(6));
      if (!number) return Damaged(u"dword that is not 1 to 8 hex digits");
      BYTE bytes[4] = {static_cast<BYTE>(*number), static_cast<BYTE>(*number >> 8), static_cast<BYTE>(*number >> 16),
                       static_cast<BYTE>(*number >> 24)};
      current_->SetValue(name, REG_DWORD, bytes);
      return;
    }
    if (!StartsWithNoCase(data, u"hex")) return Damaged(u"data of no known form");
    data.remove_prefix(3);
    DWORD type = REG_BINARY;
    if (!data.empty() && data.front() == u'(') {
      std::size_t close = data.find(u')');
      if (close == WStringView::npos) return Damaged(u"hex type without its closing parenthesis");
      auto number = ParseHexNumber(data.substr(1, close - 1));
      if (!number) return Damaged(u"hex type that is not 1 to 8 hex digits");
      type = *number;
      data.remove_prefix(close + 1);
    }
    if (data.empty() || data.front() != u':') return Damaged(u"hex data without ':'");
    auto bytes = ParseHexBytes(data.substr(1));
    if (!bytes) return Damaged(u"bad hex data");
    if (ansi_ && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) *bytes = WidenAnsi(*bytes);
    current_->SetValue(name, type, *bytes);
  }

  WStringView text_;
  bool escapedBytes_;  // the text came from UTF-8, with its bytes that are not escaped
  std::size_t pos_ = 0;
  std::size_t lineBegin_ = 0;   // where the line read last starts
  std::size_t lineEnd_ = 0;     // and ends, before its line end
  std::size_t lineNumber_ = 0;  // of the line read last, from 1
  std::size_t itemBegin_ = 0;   // the first line of the key or value being read
  std::size_t itemStart_ = 0;
  bool ansi_ = false;  // a REGEDIT4 file
  RegKey& root_;
  std::vector<RegFileDamage>* damaged_;
  RegKey* current_ = nullptr;
};

// --- Writing ---------------------------------------------------------------------------------

constexpr std::size_t kLineWidth = 80;

// As the registry editor writes a quoted name or text: a backslash and a quote escaped, and a
// line break as \n or \r, so that it stays on its line and reads back as itself.
void AppendEscaped(WString& out, WStringView text) {
  for (char16_t c : text) {
    if (c == u'\n' || c == u'\r') {
      out.push_back(u'\\');
      out.push_back(c == u'\n' ? u'n' : u'r');
      continue;
    }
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
// one terminating NUL and no other. Anything else goes out as hex(1).
std::optional<WString> PlainText(const std::vector<BYTE>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  WString text;
  for (std::size_t i = 0; i < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (text.back() != 0) return std::nullopt;
  text.pop_back();
  if (text.find(u'\0') != WString::npos) return std::nullopt;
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
  if (value.type == REG_SZ) {
    if (auto text = PlainText(value.data)) {
      out.push_back(u'"');
      AppendEscaped(out, *text);
      out += u"\"\r\n";
      return;
    }
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    AppendAscii(out, "dword:");
    DWORD number = static_cast<DWORD>(value.data[0]) | static_cast<DWORD>(value.data[1]) << 8 |
                   static_cast<DWORD>(value.data[2]) << 16 | static_cast<DWORD>(value.data[3]) << 24;
    AppendHex(out, number, 8);
    out += u"\r\n";
    return;
  }
  AppendAscii(out, "hex");
  if (value.type != REG_BINARY) {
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

void AppendSection(WString& out, const RegKey& key, WStringView path) {
  if (!key.listed && key.Values().empty()) return;
  out.push_back(u'[');
  out += path;
  out += u"]\r\n";
  for (const RegValue& value : key.Values()) AppendValue(out, value);
  out += u"\r\n";
}

// Depth first, parents before children, with a stack of its own: a deep tree must not take
// one call frame per level.
void AppendTree(WString& out, const RegKey& hive) {
  struct Visit {
    const RegKey* key;
    std::size_t nextChild;
    std::size_t pathLength;  // of the parent's path, to cut back to when leaving
  };
  WString path = hive.Name();
  AppendSection(out, hive, path);
  std::vector<Visit> stack{{&hive, 0, 0}};
  while (!stack.empty()) {
    Visit& top = stack.back();
    if (top.nextChild == top.key->Children().size()) {
      path.resize(top.pathLength);
      stack.pop_back();
      continue;
    }
    const RegKey& child = *top.key->Children()[top.nextChild++];
    std::size_t length = path.size();
    path.push_back(u'\\');
    path += child.Name();
    AppendSection(out, child, path);
    stack.push_back({&child, 0, length});
  }
}

// --- The file --------------------------------------------------------------------------------

struct DecodedText {
  WString text;
  bool escapedBytes = false;  // from UTF-8: bytes that are not UTF-8 are escaped in it
};

DecodedText Decode(std::string_view bytes) {
  auto utf16 = [](std::string_view raw) {
    WString text;
    text.reserve(raw.size() / 2);
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8));
    }
    return text;
  };
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return {utf16(bytes.substr(2))};
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return {DecodeUtf8KeepingBytes(bytes.substr(3)), true};
  // UTF-16 without its mark: the header's first letter is followed by a zero byte.
  if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') return {utf16(bytes)};
  // The older REGEDIT4 form is ANSI text, as the registry editor writes it.
  if (bytes.substr(0, 8) == "REGEDIT4") {
    WString text;
    text.reserve(bytes.size());
    for (char c : bytes) text.push_back(FromCodePage1252(static_cast<unsigned char>(c)));
    return {text};
  }
  return {DecodeUtf8KeepingBytes(bytes), true};
}

}  // namespace

WString DecodeRegText(std::string_view bytes) { return Decode(bytes).text; }

void ParseRegFile(std::string_view bytes, RegKey& root, std::vector<RegFileDamage>* damaged) {
  DecodedText decoded = Decode(bytes);
  Parser(decoded.text, decoded.escapedBytes, root, damaged).Run();
}

WString ShownText(WStringView text) {
  WString shown(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (IsHighSurrogate(shown[i]) && i + 1 < shown.size() && IsLowSurrogate(shown[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(shown[i]) || IsLowSurrogate(shown[i])) {
      shown[i] = u'\uFFFD';
    }
  }
  return shown;
}

std::string FormatRegFile(const RegKey& root) {
  WString text = u"Windows Registry Editor Version 5.00\r\n\r\n";
  // Lines that did not parse go back as they were, ahead of every section, where no key is
  // open: there they read as they did before, and are skipped again.
  for (const WString& kept : root.keptLines) {
    text += kept;
    text += u"\r\n";
    // A continued line must not take up whatever comes next.
    if (kept.back() == u'\\') text += u"\r\n";
  }
  if (!root.keptLines.empty()) text += u"\r\n";
  for (const auto& hive : root.Children()) AppendTree(text, *hive);
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

}  // namespace platform::posix
