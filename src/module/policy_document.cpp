#include "module/policy_document.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <locale>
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

LoadResult LoadDocument(const EventData* record, pugi::xml_document& document, CLogger& logger,
                        const char16_t* operation) {
  if (record == nullptr || record->PayloadLength == 0 || record->Payload == nullptr) return LoadResult::Empty;
  pugi::xml_parse_result loaded =
      document.load_buffer(record->Payload, record->PayloadLength, pugi::parse_default, pugi::encoding_auto);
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
