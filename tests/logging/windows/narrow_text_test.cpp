// The logger reads narrow text in the thread's ANSI code page on Windows (the emulation's is
// UTF-8, which the other logger tests cover): Windows-1252 here, as on an English system.
#include <gtest/gtest.h>

#include "logging/memory_logger.h"
#include "thread_locale.h"

namespace {

TEST(NarrowText, IsReadInTheThreadsAnsiCodePage) {
  ASSERT_TRUE(UseUnitedStatesEnglishThreadLocale());
  struct Case {
    const char* narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"caf\xe9", u"caf\u00e9"},              // é
      {"\x80 5", u"\u20ac 5"},                // the euro sign, where Latin-1 has a control
      {"\x93quoted\x94", u"\u201cquoted\u201d"},  // typographic quotes
  };
  for (const Case& c : cases) {
    MemoryLogger logger(u"test");
    logger.LogMsgNarrowArg(200, u"text: %ws", c.narrow);
    ASSERT_EQ(logger.Lines().size(), 1u) << c.narrow;
    EXPECT_EQ(logger.Lines()[0].text, u"text: " + c.wide) << c.narrow;
  }
}

}  // namespace
