#include "module/policy_document.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace policy {
namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// Policy text converted as the system converts UTF-8: each ill-formed sequence becomes one
// U+FFFD, so a damaged name never turns into another, valid one.
WString Widen(std::string_view text) {
  if (text.empty()) return {};
  // The call takes an int length; a value too long for it (or a refused call) still must not
  // read as some other name.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return WString(1, kReplacementCharacter);
  const int length = static_cast<int>(text.size());
  const int needed = platform::MultiByteToWideChar(platform::CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return WString(1, kReplacementCharacter);
  WString wide(static_cast<std::size_t>(needed), u'\0');
  const int written = platform::MultiByteToWideChar(platform::CP_UTF8, 0, text.data(), length, wide.data(), needed);
  if (written <= 0) return WString(1, kReplacementCharacter);
  wide.resize(static_cast<std::size_t>(written));
  return wide;
}

}  // namespace

// pugixml turns the payload into UTF-8 in the encoding it detects, then parses it. Two kinds of
// text do not come through that faithfully: a UTF-16 surrogate without its partner is dropped
// (and a UTF-32 unit that is no character is written as bytes that may spell another one), and a
// character reference to no character (&#0;, a surrogate, a value beyond U+10FFFF, or one long
// enough to wrap round) is written as whatever its value comes to, so &#0; ends an attribute's
// value where it stands. Each such unit or reference is rewritten, in the payload's own encoding,
// as U+FFFD, the same as ill-formed UTF-8 becomes when a name is converted: a name that cannot be
// carried is committed damaged, never as a different name. Valid text is left as it is.
namespace {

constexpr char32_t kLastCharacter = 0x10FFFF;
constexpr char32_t kNoValue = kLastCharacter + 1;  // a reference's value beyond any character

bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The payload as a sequence of code units of the encoding that pugixml detected.
class CodeUnits {
 public:
  CodeUnits(const std::uint8_t* bytes, std::size_t size, std::size_t width, bool bigEndian)
      : bytes_(bytes), width_(width), bigEndian_(bigEndian), count_(size / width) {}

  std::size_t Count() const { return count_; }
  std::size_t Width() const { return width_; }
  char32_t operator[](std::size_t index) const {
    char32_t unit = 0;
    const std::uint8_t* at = bytes_ + index * width_;
    for (std::size_t k = 0; k < width_; ++k) {
      const std::size_t shift = 8 * (bigEndian_ ? width_ - 1 - k : k);
      unit |= static_cast<char32_t>(at[k]) << shift;
    }
    return unit;
  }
  void Append(std::string& out, char32_t unit) const {
    for (std::size_t k = 0; k < width_; ++k) {
      const std::size_t shift = 8 * (bigEndian_ ? width_ - 1 - k : k);
      out.push_back(static_cast<char>((unit >> shift) & 0xFF));
    }
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t width_;
  bool bigEndian_;
  std::size_t count_;
};

std::optional<CodeUnits> UnitsOf(const std::uint8_t* bytes, std::size_t size, pugi::xml_encoding encoding) {
  switch (encoding) {
    case pugi::encoding_utf8:
    case pugi::encoding_latin1:
      return CodeUnits(bytes, size, 1, false);
    case pugi::encoding_utf16_le:
      return CodeUnits(bytes, size, 2, false);
    case pugi::encoding_utf16_be:
      return CodeUnits(bytes, size, 2, true);
    case pugi::encoding_utf32_le:
      return CodeUnits(bytes, size, 4, false);
    case pugi::encoding_utf32_be:
      return CodeUnits(bytes, size, 4, true);
    default:
      // Detection always names the byte order; the native forms never come back from it.
      return std::nullopt;
  }
}

int HexDigit(char32_t unit) {
  if (unit >= '0' && unit <= '9') return static_cast<int>(unit - '0');
  if (unit >= 'a' && unit <= 'f') return static_cast<int>(unit - 'a' + 10);
  if (unit >= 'A' && unit <= 'F') return static_cast<int>(unit - 'A' + 10);
  return -1;
}

struct Reference {
  std::size_t end;  // the unit after its ';'
  char32_t value;   // kNoValue when beyond any character
};

// A numeric character reference starting at `at`, read with the parser's own syntax: "&#x"
// (small x only) and hexadecimal digits, or "&#" and decimal digits, then ';', at least one
// digit. Anything else is no reference and stays text.
std::optional<Reference> ReadReference(const CodeUnits& units, std::size_t at) {
  std::size_t i = at + 2;
  const bool hex = i < units.Count() && units[i] == 'x';
  if (hex) ++i;
  const std::size_t digits = i;
  char32_t value = 0;
  for (; i < units.Count(); ++i) {
    const char32_t unit = units[i];
    const int digit = hex ? HexDigit(unit) : (unit >= '0' && unit <= '9' ? static_cast<int>(unit - '0') : -1);
    if (digit < 0) break;
    if (value != kNoValue) {
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      if (value > kLastCharacter) value = kNoValue;
    }
  }
  if (i == digits || i >= units.Count() || units[i] != ';') return std::nullopt;
  return Reference{i + 1, value};
}

bool NamesNoCharacter(char32_t value) { return value == 0 || IsSurrogate(value) || value > kLastCharacter; }

// The payload with every unfaithful unit or reference written as U+FFFD, or nothing when the
// payload has none.
std::optional<std::string> Repaired(const std::uint8_t* bytes, std::size_t size, pugi::xml_encoding encoding) {
  const std::optional<CodeUnits> found = UnitsOf(bytes, size, encoding);
  if (!found) return std::nullopt;
  const CodeUnits& units = *found;
  std::optional<std::string> out;
  std::size_t copied = 0;  // units of the payload already in `out`
  auto replace = [&](std::size_t from, std::size_t to, WStringView replacement) {
    if (!out) out.emplace().reserve(size + 16 * units.Width());
    out->append(reinterpret_cast<const char*>(bytes) + copied * units.Width(), (from - copied) * units.Width());
    for (char16_t unit : replacement) units.Append(*out, unit);
    copied = to;
  };
  const bool single = units.Width() == 1;
  std::size_t i = 0;
  while (i < units.Count()) {
    if (single) {
      // Only references can be wrong here: go from ampersand to ampersand.
      const void* next = std::memchr(bytes + i, '&', units.Count() - i);
      if (next == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - bytes);
    }
    const char32_t unit = units[i];
    if (units.Width() == 2 && IsSurrogate(unit)) {
      if (IsHighSurrogate(unit) && i + 1 < units.Count() && IsLowSurrogate(units[i + 1])) {
        i += 2;
      } else {
        replace(i, i + 1, u"\uFFFD");
        ++i;
      }
      continue;
    }
    if (units.Width() == 4 && (IsSurrogate(unit) || unit > kLastCharacter)) {
      replace(i, i + 1, u"\uFFFD");
      ++i;
      continue;
    }
    if (unit == '&' && i + 1 < units.Count() && units[i + 1] == '#') {
      if (std::optional<Reference> reference = ReadReference(units, i); reference && NamesNoCharacter(reference->value)) {
        replace(i, reference->end, u"&#xFFFD;");
        i = reference->end;
        continue;
      }
    }
    ++i;
  }
  if (!out) return std::nullopt;
  out->append(reinterpret_cast<const char*>(bytes) + copied * units.Width(), size - copied * units.Width());
  return out;
}

}  // namespace

LoadResult LoadDocument(const EventData* record, pugi::xml_document& document, CLogger& logger,
                        const char16_t* operation) {
  if (record == nullptr || record->PayloadLength == 0 || record->Payload == nullptr) return LoadResult::Empty;
  pugi::xml_parse_result loaded =
      document.load_buffer(record->Payload, record->PayloadLength, pugi::parse_default, pugi::encoding_auto);
  // The detected encoding is known only once the payload has been read; a payload that needs
  // repair is read again, repaired, in that same encoding.
  if (std::optional<std::string> repaired = Repaired(record->Payload, record->PayloadLength, loaded.encoding)) {
    loaded = document.load_buffer(repaired->data(), repaired->size(), pugi::parse_default, loaded.encoding);
  }
  if (loaded) return LoadResult::Loaded;
  // A damaged policy must not be mistaken for an empty one: that would lift every protection.
  WString description = platform::FromUtf8(loaded.description());
  auto offset = static_cast<std::int32_t>(
      loaded.offset > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                               : loaded.offset);
  logger.LogMsg(loglevel::kError, u"%ws: Policy document is not well-formed XML: %ws at offset %d", operation,
                description.c_str(), offset);
  document.reset();
  return LoadResult::Malformed;
}

namespace {

bool UpperEqual(const std::ctype<wchar_t>& ctype, char16_t a, char16_t b) {
  return ctype.toupper(static_cast<wchar_t>(a)) == ctype.toupper(static_cast<wchar_t>(b));
}

// The rule itself: the name as UTF-16, each pair of characters upper-cased through the global
// locale's character classification.
bool NameEqualsThroughLocale(std::string_view name, WStringView expected) {
  WString actual = Widen(name);
  if (actual.size() != expected.size()) return false;
  const std::locale global;
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(global);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!UpperEqual(ctype, actual[i], expected[i])) return false;
  }
  return true;
}

}  // namespace

bool NameEquals(const pugi::char_t* name, WStringView expected) {
  const char* text = name == nullptr ? "" : name;
  // While the name is ASCII, each byte is one UTF-16 character, and two equal characters are
  // equal after any upper-casing: only differing pairs need the locale, and most names match
  // exactly. Anything else takes the rule's own path. The name is read up to its end once,
  // without measuring it first.
  std::size_t i = 0;
  for (; text[i] != '\0' && i < expected.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return NameEqualsThroughLocale(text, expected);
    if (c == expected[i]) continue;
    const std::locale global;
    if (!UpperEqual(std::use_facet<std::ctype<wchar_t>>(global), c, expected[i])) return false;
  }
  if (text[i] == '\0') return i == expected.size();
  // More of the name is left: it is longer unless what is left is not ASCII.
  for (std::size_t j = i; text[j] != '\0'; ++j) {
    if (static_cast<unsigned char>(text[j]) >= 0x80) return NameEqualsThroughLocale(text, expected);
  }
  return false;
}

WString Text(const pugi::xml_attribute& attribute) { return Widen(attribute.value()); }

void TextInto(const pugi::xml_attribute& attribute, WString& text) {
  const std::string_view bytes = attribute.value();
  // ASCII converts to the same code units, one per byte: widened and checked in one pass, and
  // only a text with some other byte takes the system's way.
  if (bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    text.resize(bytes.size());
    const char* from = bytes.data();
    char16_t* to = text.data();
    unsigned char any = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(from[i]);
      any |= c;
      to[i] = c;
    }
    if (any < 0x80) return;
  }
  text = Widen(bytes);
}

}  // namespace policy
