// Element-name comparison: the ASCII path gives what the rule itself gives.
#include <gtest/gtest.h>

#include <locale>
#include <string>

#include "module/policy_document.h"
#include "platform/text.h"

namespace {

// The name as the system converts UTF-8: each ill-formed sequence becomes U+FFFD.
WString AsTheSystemConverts(const char* name) {
  const std::string text = name == nullptr ? "" : name;
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  WString wide(static_cast<std::size_t>(length), u'\0');
  const int written = platform::MultiByteToWideChar(platform::CP_UTF8, 0, text.data(), length, wide.data(), length);
  wide.resize(static_cast<std::size_t>(written > 0 ? written : 0));
  return wide;
}

// The rule as written: the name in UTF-16, same length, every pair equal once upper-cased
// through the global locale's classification.
bool ByTheRule(const char* name, WStringView expected) {
  const WString actual = AsTheSystemConverts(name);
  if (actual.size() != expected.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (ctype.toupper(static_cast<wchar_t>(actual[i])) != ctype.toupper(static_cast<wchar_t>(expected[i]))) {
      return false;
    }
  }
  return true;
}

TEST(PolicyDocumentTest, ElementNamesCompareAsTheRuleSays) {
  const char* names[] = {"file",   "FILE",      "File",     "fIlE",       "files",     "fil",   "",
                         "file ",  " file",     "filE\xc3\xa9", "fil\xc3\xa9", "file\xff", "\xff",  "f\xc3\xafle",
                         "key",    "KEY",       "kez",      "value",      "VALUE",     "valu",  "directory",
                         "DIRECTORY", "Directory", "director", "file\xc3\xa9", "\xc3\x89"};
  const char16_t* expected[] = {u"file", u"key", u"value", u"directory", u"", u"f\u00efle", u"fil\u00e9", u"\u00e9"};
  for (const char* name : names) {
    for (const char16_t* wanted : expected) {
      SCOPED_TRACE(std::string(name) + " / " + platform::ToUtf8(wanted));
      EXPECT_EQ(policy::NameEquals(name, wanted), ByTheRule(name, wanted));
    }
  }
  // A damaged byte never disappears into a valid name.
  EXPECT_FALSE(policy::NameEquals("file\xff", u"file"));
  EXPECT_TRUE(policy::NameEquals(nullptr, u""));
  EXPECT_FALSE(policy::NameEquals(nullptr, u"file"));
}

}  // namespace
