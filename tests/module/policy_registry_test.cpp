// Registry policy: documents in, kernel-form entries, results and log lines out.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module/hardening.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "recording_logger.h"
#include "module_fixture.h"
#include "test_machine.h"

namespace {

using ovx::testing::RecordingLogger;
using ovx::testing::TestMachine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// "key|value" per entry; "key|" for a whole key.
std::vector<std::string> Entries(const RegistryEntryList& list) {
  // Turns each entry into "key|value" text so that a list can be compared as plain strings; a
  // whole-key entry has an empty value name and ends in "|".
  std::vector<std::string> entries;
  for (const RegistryEntry& entry : list) {
    // Each entry must leave both reserved fields empty; a failure here is recorded, but the entry
    // is still listed.
    EXPECT_TRUE(entry.Reserved1.empty());
    EXPECT_TRUE(entry.Reserved2.empty());
    // For example, a key \Registry\Machine\A with no value name becomes "\Registry\Machine\A|".
    entries.push_back(platform::ToUtf8(entry.KeyName) + "|" + platform::ToUtf8(entry.ValueName));
  }
  return entries;
}

// Fixture over the module test base: the helpers below feed one policy document to ParseRegData
// and read back its list and its error lines from the shared log.
class RegistryPolicyTest : public ovx::testing::ModuleTest {
 protected:
  // The policy record is a temporary named ApplyRegistryHardenPolicy that carries the raw bytes
  // unchanged, so tests can hand in ill-formed or UTF-16 input; the temporary lasts until
  // ParseRegData returns.
  bool ParseBytes(const std::string& bytes) { return module->ParseRegData(PolicyRecord(u"ApplyRegistryHardenPolicy", bytes).get()); }
  // Wraps the children in a registry root element, so Parse("<key/>") sends
  // "<registry><key/></registry>".
  bool Parse(const std::string& children) { return ParseBytes("<registry>" + children + "</registry>"); }

  // Keeps only kError lines, in logged order, so trace lines never disturb the expected error
  // lists.
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& line : log->Lines()) {
      if (line.level == loglevel::kError) errors.push_back(line.Utf8());
    }
    return errors;
  }
};

// One row of the document table: the children placed under the root, the expected return value,
// the entries in Entries form, and the error lines in the order they are logged.
struct RegistryCase {
  const char* name;
  std::string children;
  bool result;
  std::vector<std::string> entries;
  std::vector<std::string> errors;
};
// gtest prints a failing parameter by its case name, not by its raw bytes.
void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.name; }

// Joins the parse helpers with the table row, so each instantiated test gets a fresh module and
// log.
class RegistryDocumentTest : public RegistryPolicyTest, public ::testing::WithParamInterface<RegistryCase> {};

// The return value, the list and the errors all come from the same single parse; on a mismatch the
// full log is dumped.
TEST_P(RegistryDocumentTest, Parses) {
  const RegistryCase& c = GetParam();
  EXPECT_EQ(Parse(c.children), c.result);
  EXPECT_THAT(Entries(module->RegistryList), ElementsAreArray(c.entries));
  EXPECT_THAT(Errors(), ElementsAreArray(c.errors)) << log->Dump();
}

// Exact error texts; a case with several missing names expects one line per name, in document
// order.
const char kNoKeyName[] = "ParseRegData: No name attribute.";
const char kNoValueName[] = "ParseRegData: No name attribute for value.";

// The name generator uses each row's name as the test name, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryDocumentTest,
    ::testing::Values(
        RegistryCase{"ValuesInOrder",
                     "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\"><value name=\"Run\"/><value name=\"Path\"/></key>",
                     true,
                     {"\\Registry\\Machine\\SOFTWARE\\Test|Run", "\\Registry\\Machine\\SOFTWARE\\Test|Path"},
                     {}},
        // Ill-formed UTF-8 in a key or value name is replaced, never dropped.
        RegistryCase{"IllFormedBytesReplaced",
                     "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\T\xFF\xFEst\"><value name=\"R\xE2\x82un\"/></key>",
                     true,
                     {"\\Registry\\Machine\\SOFTWARE\\T\uFFFD\uFFFDst|R\uFFFDun"},
                     {}},
        // A reference to no character stands as one replacement character, never ends the name.
        RegistryCase{"ReferencesToNoCharacterReplaced",
                     "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\T&#0;est\"><value name=\"R&#xD800;u&#x110000;n\"/>"
                     "<value name=\"&#x00;\"/></key>",
                     true,
                     {"\\Registry\\Machine\\SOFTWARE\\T\uFFFDest|R\uFFFDu\uFFFDn",
                      "\\Registry\\Machine\\SOFTWARE\\T\uFFFDest|\uFFFD"},
                     {}},
        RegistryCase{"EncodedSurrogatesInElementNames",
                     "<ke\xED\xA0\x80y name=\"HKEY_LOCAL_MACHINE\\A\"/>"
                     "<key name=\"HKEY_LOCAL_MACHINE\\B\"><valu\xED\xBF\xBF" "e name=\"v\"/></key>",
                     true,
                     {"\\Registry\\Machine\\B|"},
                     {}},
        RegistryCase{"WholeKey", "<key name=\"HKEY_CURRENT_USER\\Software\\Test\"/>", true,
                     {"\\Registry\\User\\Software\\Test|"}, {}},
        RegistryCase{"EveryHive",
                     "<key name=\"HKEY_CLASSES_ROOT\\.txt\"/><key name=\"HKEY_CURRENT_CONFIG\\Software\"/>",
                     true,
                     {"\\Registry\\Machine\\Software\\Classes\\.txt|",
                      "\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software|"},
                     {}},
        RegistryCase{"OtherSpellingsNotMapped",
                     "<key name=\"hkey_local_machine\\SOFTWARE\\Test\"/><key name=\"HKLM\\SOFTWARE\\Test\"/>",
                     true,
                     {"hkey_local_machine\\SOFTWARE\\Test|", "HKLM\\SOFTWARE\\Test|"},
                     {}},
        // Each hive name is looked for anywhere, and only its first occurrence is replaced.
        RegistryCase{"FirstOccurrenceAnywhere",
                     "<key name=\"X\\HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE\"/>"
                     "<key name=\"HKEY_LOCAL_MACHINE\\HKEY_CURRENT_USER\"/>",
                     true,
                     {"X\\\\Registry\\Machine\\HKEY_LOCAL_MACHINE|", "\\Registry\\Machine\\\\Registry\\User|"},
                     {}},
        // Several hive names in one path, in any order, with other text around and not ASCII.
        RegistryCase{"SeveralHivesInOnePath",
                     "<key name=\"HKEY_CURRENT_CONFIG\\HKEY_CURRENT_USER\\HKEY_CLASSES_ROOT\\HKEY_LOCAL_MACHINE"
                     "\\HKEY_CURRENT_USER\\x\"/>"
                     "<key name=\"HKEY_CURRENT_USER\\\xC3\xA9\\HKEY_LOCAL_MACHINE\\HKEY_CURRENT_USE\"/>",
                     true,
                     {"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\\\Registry\\User"
                      "\\\\Registry\\Machine\\Software\\Classes\\\\Registry\\Machine\\HKEY_CURRENT_USER\\x|",
                      "\\Registry\\User\\\u00E9\\\\Registry\\Machine\\HKEY_CURRENT_USE|"},
                     {}},
        RegistryCase{"ElementNamesIgnoreCase",
                     "<KEY name=\"HKEY_LOCAL_MACHINE\\A\"><VALUE name=\"v\"/></KEY><Key name=\"HKEY_LOCAL_MACHINE\\B\"/>",
                     true,
                     {"\\Registry\\Machine\\A|v", "\\Registry\\Machine\\B|"},
                     {}},
        // Attribute names keep their case: Name is not name.
        RegistryCase{"AttributeNamesKeepCase", "<key Name=\"HKEY_LOCAL_MACHINE\\A\"/>", false, {}, {kNoKeyName}},
        RegistryCase{"EmptyNamesCountAsPresent", "<key name=\"\"/><key name=\"HKEY_LOCAL_MACHINE\\A\"><value name=\"\"/></key>",
                     true,
                     {"|", "\\Registry\\Machine\\A|"},
                     {}},
        RegistryCase{"OtherChildrenAreNotValues",
                     "<key name=\"HKEY_LOCAL_MACHINE\\A\"><subkey name=\"x\"/><values name=\"y\"/></key>",
                     true,
                     {"\\Registry\\Machine\\A|"},
                     {}},
        RegistryCase{"NothingBelowValuesOrOutsideKeys",
                     "<key name=\"HKEY_LOCAL_MACHINE\\A\"><value name=\"v\"><value name=\"deep\"/></value></key>"
                     "<group><key name=\"HKEY_LOCAL_MACHINE\\Nested\"/></group><value name=\"stray\"/>",
                     true,
                     {"\\Registry\\Machine\\A|v"},
                     {}},
        // The first missing name makes the result false for good; later names are still
        // checked and logged, but nothing more is added.
        RegistryCase{"MissingValueNameUnderThirdKey",
                     "<key name=\"HKEY_LOCAL_MACHINE\\A\"><value name=\"a\"/></key>"
                     "<key name=\"HKEY_LOCAL_MACHINE\\B\"/>"
                     "<key name=\"HKEY_LOCAL_MACHINE\\C\"><value name=\"c1\"/><value/><value name=\"c2\"/></key>"
                     "<key name=\"HKEY_LOCAL_MACHINE\\D\"/><key><value/></key>",
                     false,
                     {"\\Registry\\Machine\\A|a", "\\Registry\\Machine\\B|", "\\Registry\\Machine\\C|c1"},
                     {kNoValueName, kNoKeyName, kNoValueName}},
        RegistryCase{"MissingKeyNameWithNamedValues",
                     "<key><value name=\"Run\"/><value name=\"Path\"/></key>", false, {}, {kNoKeyName}},
        RegistryCase{"MissingKeyNameWithoutValues", "<key/><key name=\"HKEY_LOCAL_MACHINE\\A\"/>", false, {},
                     {kNoKeyName}}),
    [](const ::testing::TestParamInfo<RegistryCase>& tested) { return std::string(tested.param.name); });

// A successful parse logs exactly two lines, both at level 180, and nothing in between.
TEST_F(RegistryPolicyTest, TraceLinesFrameTheParse) {
  EXPECT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\A\"/>"));
  std::vector<std::string> lines;
  // The level is printed as its number, so the expected strings begin with "180".
  for (const auto& line : log->Lines()) lines.push_back(std::to_string(line.level) + " " + line.Utf8());
  EXPECT_THAT(lines, ElementsAre("180 Enter ParseRegData", "180 Exit ParseRegData"));
}

// Each call rebuilds RegistryList from scratch, so B replaces A instead of adding to it.
TEST_F(RegistryPolicyTest, EachParseStartsFromAnEmptyList) {
  ASSERT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\A\"/>"));
  EXPECT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\B\"/>"));
  EXPECT_THAT(Entries(module->RegistryList), ElementsAre("\\Registry\\Machine\\B|"));

  // A null record still returns true and leaves the list empty.
  EXPECT_TRUE(module->ParseRegData(nullptr));
  EXPECT_THAT(module->RegistryList, IsEmpty());

  ASSERT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\A\"/>"));
  // A record with an empty payload behaves like the null record: true, an empty list and no error
  // lines.
  EventData empty(u"OVX.Service", u"ApplyRegistryHardenPolicy", u"");
  EXPECT_TRUE(module->ParseRegData(&empty));
  EXPECT_THAT(module->RegistryList, IsEmpty());
  EXPECT_THAT(Errors(), IsEmpty());
}

// A damaged document fails the parse with the parser's own description, so the loop commits
// nothing and the driver keeps the last good registry list.
TEST_F(RegistryPolicyTest, MalformedDocumentFailsWithParserError) {
  // Each case pairs damaged input with the one error line expected for it, which includes the
  // parser's message and offset.
  struct Case {
    std::string bytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"<registry><key name=\"HKEY_LOCAL_MACHINE\\A\"/>",
       "ParseRegData: Policy document is not well-formed XML: Start-end tags mismatch at offset 43"},
      {"<registry><key name=\"HKEY_LOCAL_MACHINE\\A></registry>",
       "ParseRegData: Policy document is not well-formed XML: Error parsing element attribute at offset 21"},
      {std::string("\0\0\0", 3), "ParseRegData: Policy document is not well-formed XML: No document element found at offset 3"},
  };
  // Every case first installs a good list, so the empty list afterwards shows that the failed
  // parse cleared it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\Previous\"/>"));
    // Clearing the log leaves only the failed parse's lines for the checks below.
    log->Clear();
    EXPECT_FALSE(ParseBytes(c.bytes));
    EXPECT_THAT(module->RegistryList, IsEmpty());
    EXPECT_THAT(Errors(), ElementsAre(c.line)) << log->Dump();
    // The exit trace line is still logged once when the parse fails.
    EXPECT_EQ(log->CountExact("Exit ParseRegData", loglevel::kTrace), 1u);
  }
}

// A UTF-16 policy in either byte order: a surrogate without its partner, or a reference to no
// character, becomes U+FFFD where it stands, in key and value names and in element names.
TEST_F(RegistryPolicyTest, Utf16DocumentsCarryLoneSurrogatesAsReplacementCharacters) {
  // Each case holds UTF-16 children and the expected entries, also in UTF-16.
  struct Case {
    const char* name;
    std::u16string children;
    std::vector<std::u16string> entries;
  };
  const std::vector<Case> cases = {
      {"KeyName", u"<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\T\xD800" u"est\"/>",
       {u"\\Registry\\Machine\\SOFTWARE\\T\uFFFD" u"est|"}},
      {"ValueNames",
       u"<key name=\"HKEY_LOCAL_MACHINE\\A\"><value name=\"Run\xDC00\"/><value name=\"P&#0;ath\"/></key>",
       {u"\\Registry\\Machine\\A|Run\uFFFD", u"\\Registry\\Machine\\A|P\uFFFD" u"ath"}},
      {"PairKept", u"<key name=\"HKEY_LOCAL_MACHINE\\\xD83D\xDE00\"/>",
       {u"\\Registry\\Machine\\\xD83D\xDE00|"}},
      // An element name with such a unit names no key and no value.
      {"ElementNames",
       u"<k\xD800" u"ey name=\"HKEY_LOCAL_MACHINE\\A\"/>"
       u"<key name=\"HKEY_LOCAL_MACHINE\\B\"><value\xDC00 name=\"v\"/></key>",
       {u"\\Registry\\Machine\\B|"}},
  };
  // Each case runs in both byte orders, so decoding is checked for both.
  for (bool bigEndian : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bigEndian ? " big-endian" : " little-endian"));
      // The byte-order mark goes first so the parser can tell the encoding and the byte order.
      const std::u16string text = u"\uFEFF<registry>" + c.children + u"</registry>";
      std::string bytes;
      for (char16_t unit : text) {
        // Each code unit is split into its high and low bytes; for example '<' (0x003C) gives 3C
        // 00 in little-endian order and 00 3C in big-endian order.
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
      }
      log->Clear();
      EXPECT_TRUE(ParseBytes(bytes));
      std::vector<std::string> expected;
      // The expected names are converted to UTF-8 because Entries reports UTF-8 text.
      for (const std::u16string& entry : c.entries) expected.push_back(platform::ToUtf8(entry));
      EXPECT_THAT(Entries(module->RegistryList), ElementsAreArray(expected));
      EXPECT_THAT(Errors(), IsEmpty()) << log->Dump();
    }
  }
}

// Nesting depth costs no stack: a million levels around a key, inside one, or never closed are
// read, walked and freed like any document.
TEST_F(RegistryPolicyTest, DeeplyNestedDocumentsAreReadWithoutAStepPerLevel) {
  // A million levels; each level adds three bytes to the opening text and four to the closing
  // text, which is why the reserves are 3 and 4 times the depth.
  constexpr std::size_t kDepth = 1000000;
  std::string open;
  std::string close;
  open.reserve(3 * kDepth);
  close.reserve(4 * kDepth);
  for (std::size_t i = 0; i < kDepth; ++i) {
    open += "<n>";
    close += "</n>";
  }
  // The deep key is not a direct child of the root, so only After is listed.
  EXPECT_TRUE(Parse(open + "<key name=\"HKEY_LOCAL_MACHINE\\Deep\"/>" + close +
                    "<key name=\"HKEY_LOCAL_MACHINE\\After\"/>"));
  EXPECT_THAT(Entries(module->RegistryList), ElementsAre("\\Registry\\Machine\\After|"));
  // The deep value is not a direct child of Outer, so only v is recorded for that key.
  EXPECT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\Outer\">" + open + "<value name=\"deep\"/>" + close +
                    "<value name=\"v\"/></key>"));
  EXPECT_THAT(Entries(module->RegistryList), ElementsAre("\\Registry\\Machine\\Outer|v"));
  // Opening tags alone are never closed, so the parse fails and the list is left empty.
  EXPECT_FALSE(Parse(open));
  EXPECT_THAT(module->RegistryList, IsEmpty());
}

// ---- The legacy vendor key ----

constexpr const char* kNativeServer = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\Update Server]\r\n\r\n";
// Registry text for the 32-bit view of the update server key; the machine loads it before the
// parse.
constexpr const char* kServer32 = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Halvorn\\Update Server]\r\n\r\n";

// A row says which update server keys exist and whether each exact whole-key entry for the vendor
// key should remain in the list.
struct LegacyCase {
  const char* name;
  bool nativeServer;
  bool server32;
  bool nativeKeptWhole;
  bool key32KeptWhole;
};
void PrintTo(const LegacyCase& c, std::ostream* out) { *out << c.name; }

class LegacyVendorKeyTest : public RegistryPolicyTest, public ::testing::WithParamInterface<LegacyCase> {};

// The vendor key always exists; only the update server keys vary from case to case.
TEST_P(LegacyVendorKeyTest, WholeKeyDependsOnUpdateServerKeys) {
  const LegacyCase& c = GetParam();
  machine.WriteRegistry(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn]\r\n\r\n") +
                        (c.nativeServer ? kNativeServer : "") + (c.server32 ? kServer32 : ""));
  // The policy lists a whole-key entry and a value entry for each view; a value entry is kept in
  // every case.
  ASSERT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\"/>"
                    "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\"><value name=\"Port\"/></key>"
                    "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Halvorn\"/>"
                    "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Halvorn\"><value name=\"Port\"/></key>"
                    // Only the exact kernel-form paths are the legacy vendor key.
                    "<key name=\"HKEY_LOCAL_MACHINE\\Software\\Halvorn\"/>"
                    "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\Halvorn\"/>"
                    "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\Sub\"/>"));
  // Expected entries follow document order; only the two exact whole-key entries depend on the
  // row.
  std::vector<std::string> expected;
  if (c.nativeKeptWhole) expected.push_back("\\Registry\\Machine\\SOFTWARE\\Halvorn|");
  expected.push_back("\\Registry\\Machine\\SOFTWARE\\Halvorn|Port");
  if (c.key32KeptWhole) expected.push_back("\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Halvorn|");
  expected.push_back("\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Halvorn|Port");
  expected.push_back("\\Registry\\Machine\\Software\\Halvorn|");
  expected.push_back("\\Registry\\Machine\\SOFTWARE\\wow6432node\\Halvorn|");
  expected.push_back("\\Registry\\Machine\\SOFTWARE\\Halvorn\\Sub|");
  EXPECT_THAT(Entries(module->RegistryList), ElementsAreArray(expected));
  EXPECT_THAT(Errors(), IsEmpty());
}

// By the table, a native update server key removes only the native whole-key entry, and a 32-bit
// update server key removes both whole-key entries.
INSTANTIATE_TEST_SUITE_P(Table, LegacyVendorKeyTest,
                         ::testing::Values(LegacyCase{"NoUpdateServer", false, false, true, true},
                                           LegacyCase{"NativeUpdateServer", true, false, false, true},
                                           LegacyCase{"Wow64UpdateServer", false, true, false, false},
                                           LegacyCase{"BothUpdateServers", true, true, false, false}),
                         [](const ::testing::TestParamInfo<LegacyCase>& tested) { return std::string(tested.param.name); });

// An update server key that the module may not open with full access counts as absent.
TEST_F(RegistryPolicyTest, UpdateServerKeyWithoutFullAccessCountsAsAbsent) {
  // With only the native update server key present, the fault below is what makes it count as
  // absent.
  machine.WriteRegistry(kNativeServer);
  // RegOpenKeyExW fails with access denied for this path, which is given relative to the hive, so
  // the probe finds no key.
  platform::faults::ScopedFault denied(
      {"RegOpenKeyExW", platform::ERROR_ACCESS_DENIED, u"Software\\Halvorn\\Update Server", 0, 0});
  // Because the probe finds nothing, the whole-key entry stays in the list.
  ASSERT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\"/>"));
  EXPECT_THAT(Entries(module->RegistryList), ElementsAre("\\Registry\\Machine\\SOFTWARE\\Halvorn|"));
}

// The rule's probe asks for full access: an update server key that grants reading alone counts
// as absent, so the legacy vendor key is kept whole (a probe that asked only to read would find
// the key and drop it).
TEST_F(RegistryPolicyTest, UpdateServerKeyThatGrantsOnlyReadingCountsAsAbsent) {
  // Both update server keys exist, which without the denial would remove both whole-key entries.
  machine.WriteRegistry(std::string(kNativeServer) + kServer32);
  // Reading is allowed but writing is denied, so the full-access probe fails for each key.
  machine.DenyWriteAccess("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\Update Server");
  machine.DenyWriteAccess("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Halvorn\\Update Server");
  // Both whole-key entries are kept, which shows that the probe does not fall back to asking for
  // read access only.
  ASSERT_TRUE(Parse("<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\"/>"
                    "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Halvorn\"/>"));
  EXPECT_THAT(Entries(module->RegistryList), ElementsAre("\\Registry\\Machine\\SOFTWARE\\Halvorn|",
                                                         "\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Halvorn|"));
}

}  // namespace
