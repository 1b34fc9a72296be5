// The registry list keeps its entries packed; what goes in must come out the same, in order,
// each text followed by the zero the commit's log lines rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/targets.h"

namespace {

std::vector<RegistryEntry> Contents(const RegistryEntryList& list) {
  std::vector<RegistryEntry> entries;
  for (const RegistryEntryView view : list) {
    for (WStringView text : {view.KeyName, view.Reserved1, view.Reserved2, view.ValueName}) {
      EXPECT_EQ(text.data()[text.size()], u'\0');
    }
    entries.push_back(view);
  }
  return entries;
}

void ExpectSame(const std::vector<RegistryEntry>& actual, const std::vector<RegistryEntry>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].KeyName, expected[i].KeyName);
    EXPECT_EQ(actual[i].Reserved1, expected[i].Reserved1);
    EXPECT_EQ(actual[i].Reserved2, expected[i].Reserved2);
    EXPECT_EQ(actual[i].ValueName, expected[i].ValueName);
  }
}

const WString kKey = u"\\Registry\\Machine\\SOFTWARE\\Test";

// Shared keys, empty texts, reserved texts, a key that returns after another, and texts larger
// than the list's blocks.
std::vector<RegistryEntry> Awkward() {
  return {{kKey, u"", u"", u"Run"},
          {kKey, u"", u"", u"Path"},
          {kKey + u"\\Sub", u"", u"", u""},
          {u"", u"", u"", u"NoKey"},
          {kKey, u"first", u"", u"Run"},
          {kKey, u"", u"second", u""},
          {WString(20000, u'k'), u"", u"", WString(17000, u'v')},
          {kKey, u"", u"", u"Run"},
          {WString(u"nul\0inside", 10), u"", u"", u"x"}};
}

TEST(RegistryEntryListTest, EntriesComeOutAsTheyWentIn) {
  const std::vector<RegistryEntry> entries = Awkward();
  RegistryEntryList pushed;
  for (const RegistryEntry& entry : entries) pushed.push_back(entry);
  EXPECT_EQ(pushed.size(), entries.size());
  ExpectSame(Contents(pushed), entries);

  RegistryEntryList listed{entries[0], entries[1], entries[2]};
  ExpectSame(Contents(listed), {entries[0], entries[1], entries[2]});
}

TEST(RegistryEntryListTest, AppendIsAnEntryWithoutReservedTexts) {
  RegistryEntryList list;
  list.Append(kKey, u"Run");
  list.Append(kKey, u"");
  list.Append(u"", u"");
  ExpectSame(Contents(list), {{kKey, u"", u"", u"Run"}, {kKey, u"", u"", u""}, {u"", u"", u"", u""}});
}

TEST(RegistryEntryListTest, ManyEntriesKeepTheirOrder) {
  std::vector<RegistryEntry> entries;
  for (int i = 0; i < 5000; ++i) {
    const WString number(std::u16string(u"0123456789").substr(0, static_cast<std::size_t>(i % 10 + 1)));
    entries.push_back({kKey + u"\\Key" + number + WString(static_cast<std::size_t>(i / 3 % 50), u'k'), u"", u"",
                       i % 4 == 0 ? WString() : u"Value" + number});
  }
  RegistryEntryList list;
  for (const RegistryEntry& entry : entries) list.Append(entry.KeyName, entry.ValueName);
  ExpectSame(Contents(list), entries);
}

TEST(RegistryEntryListTest, CopiesAndMovesStandAlone) {
  const std::vector<RegistryEntry> entries = Awkward();
  auto original = std::make_unique<RegistryEntryList>();
  for (const RegistryEntry& entry : entries) original->push_back(entry);

  RegistryEntryList copy = *original;
  RegistryEntryList assigned;
  assigned.Append(u"overwritten", u"");
  assigned = *original;
  original.reset();
  ExpectSame(Contents(copy), entries);
  ExpectSame(Contents(assigned), entries);

  RegistryEntryList moved = std::move(copy);
  ExpectSame(Contents(moved), entries);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty and usable
  copy.Append(kKey, u"Run");
  ExpectSame(Contents(copy), {{kKey, u"", u"", u"Run"}});
}

TEST(RegistryEntryListTest, ClearEmptiesForTheNextPolicy) {
  RegistryEntryList list;
  for (const RegistryEntry& entry : Awkward()) list.push_back(entry);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.Append(kKey, u"Run");
  ExpectSame(Contents(list), {{kKey, u"", u"", u"Run"}});
}

}  // namespace
