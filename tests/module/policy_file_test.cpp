// File and directory policy: documents in, device-form entries and log lines out.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "module/hardening.h"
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

// The entries' FileName values in UTF-8, kept in list order, so that gmock matchers can compare
// them with narrow literals.
std::vector<std::string> Names(const FileEntryList& list) {
  std::vector<std::string> names;
  for (const FileEntry& entry : list) names.push_back(platform::ToUtf8(entry.FileName));
  return names;
}

// Parse wraps `children` in a <policy> root and hands it to ParseData as an ApplyFileHardenPolicy
// record. The lists are read straight from the module's public members, and tests that parse more
// than once clear FileList and DirectoryList themselves.
class FilePolicyTest : public ovx::testing::ModuleTest {
 protected:
  bool ParseBytes(const std::string& bytes) { return module->ParseData(PolicyRecord(u"ApplyFileHardenPolicy", bytes).get()); }
  bool Parse(const std::string& children) { return ParseBytes("<policy>" + children + "</policy>"); }

  std::vector<std::string> Files() const { return Names(module->FileList); }
  std::vector<std::string> Directories() const { return Names(module->DirectoryList); }
  // Counts error-level lines only; the Enter and Exit trace lines are not counted.
  std::size_t ErrorLines() const {
    std::size_t count = 0;
    for (const auto& line : log->Lines()) count += line.level == loglevel::kError ? 1 : 0;
    return count;
  }
};

// ---- ToDevicePath ----

struct DeviceCase {
  const char* name;
  std::u16string path;
  std::u16string systemDrive;
  std::optional<std::string> expected;  // nothing: the path cannot be converted
};
void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }

// The machine member is never named, but the table's expectations show the emulated machine's
// drives: C: maps to HarddiskVolume2, D: maps to HarddiskVolume3, and Q: maps to no device.
class ToDevicePathTest : public ::testing::TestWithParam<DeviceCase> {
 protected:
  TestMachine machine;
};

TEST_P(ToDevicePathTest, Converts) {
  const DeviceCase& c = GetParam();
  // Comparing optionals checks presence and text at once, so a refused path must give nullopt and
  // not an empty string.
  std::optional<WString> result = ToDevicePath(c.path, c.systemDrive);
  std::optional<std::string> actual;
  if (result) actual = platform::ToUtf8(*result);
  EXPECT_EQ(actual, c.expected) << platform::ToUtf8(c.path);
}

const std::u16string k511(511, u'd');
const std::u16string k255(255, u'n');
const std::u16string k31(31, u'e');

// The device name is joined to the rest of the path with no separator added: notes.txt becomes
// \Device\HarddiskVolume2notes.txt, and an empty path is the bare device. A lower-case drive
// letter maps like its capital, and forward slashes are carried through as written.
INSTANTIATE_TEST_SUITE_P(
    Table, ToDevicePathTest,
    ::testing::Values(
        DeviceCase{"DriveLetter", u"C:\\Windows\\notepad.exe", u"C:",
                   "\\Device\\HarddiskVolume2\\Windows\\notepad.exe"},
        DeviceCase{"NoDriveUsesSystemDrive", u"\\Windows\\notepad.exe", u"C:",
                   "\\Device\\HarddiskVolume2\\Windows\\notepad.exe"},
        DeviceCase{"TrailingBackslashKept", u"C:\\Program Files\\App\\", u"C:",
                   "\\Device\\HarddiskVolume2\\Program Files\\App\\"},
        DeviceCase{"Folder", u"C:\\Program Files\\App", u"C:", "\\Device\\HarddiskVolume2\\Program Files\\App"},
        DeviceCase{"RelativeNameFollowsDevice", u"notes.txt", u"C:", "\\Device\\HarddiskVolume2notes.txt"},
        DeviceCase{"EmptyPathIsTheDevice", u"", u"C:", "\\Device\\HarddiskVolume2"},
        // Another drive letter gets its own device; the system drive is only the default.
        DeviceCase{"OtherDriveLetter", u"D:\\Tools\\x.exe", u"C:", "\\Device\\HarddiskVolume3\\Tools\\x.exe"},
        DeviceCase{"OtherSystemDrive", u"\\Tools\\x.exe", u"D:", "\\Device\\HarddiskVolume3\\Tools\\x.exe"},
        DeviceCase{"LowerCaseDrive", u"c:\\windows\\a.dll", u"C:", "\\Device\\HarddiskVolume2\\windows\\a.dll"},
        // No drive letter: the text follows the device name unchanged.
        DeviceCase{"UncPathFollowsDevice", u"\\\\server\\share\\a.txt", u"C:",
                   "\\Device\\HarddiskVolume2\\\\server\\share\\a.txt"},
        DeviceCase{"ForwardSlashes", u"C:/Windows/notepad.exe", u"C:", "\\Device\\HarddiskVolume2/Windows/notepad.exe"},
        // A drive with no device name is refused, never passed on half-converted.
        DeviceCase{"DriveWithoutDevice", u"Q:\\Data\\a.txt", u"C:", std::nullopt},
        DeviceCase{"SystemDriveWithoutDevice", u"\\Data\\a.txt", u"Q:", std::nullopt},
        // Parts at their split limits fit; one character more does not.
        DeviceCase{"LongestFolder", u"C:\\" + k511.substr(2) + u"\\a", u"C:",
                   "\\Device\\HarddiskVolume2\\" + std::string(509, 'd') + "\\a"},
        DeviceCase{"FolderTooLong", u"C:\\" + k511.substr(1) + u"\\a", u"C:", std::nullopt},
        DeviceCase{"LongestName", u"C:\\" + k255, u"C:", "\\Device\\HarddiskVolume2\\" + std::string(255, 'n')},
        DeviceCase{"NameTooLong", u"C:\\" + k255 + u"n", u"C:", std::nullopt},
        DeviceCase{"LongestExtension", u"C:\\a." + k31.substr(1), u"C:",
                   "\\Device\\HarddiskVolume2\\a." + std::string(30, 'e')},
        DeviceCase{"ExtensionTooLong", u"C:\\a." + k31, u"C:", std::nullopt}),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- ParseData: payloads ----

TEST_F(FilePolicyTest, AbsentOrEmptyPayloadAddsNothingAndSucceeds) {
  // A null record and a record with no payload both succeed and add nothing. One Enter and one
  // Exit trace line per call shows that each call runs ParseData's logged body.
  EXPECT_TRUE(module->ParseData(nullptr));
  EventData empty(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
  EXPECT_TRUE(module->ParseData(&empty));
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_THAT(Directories(), IsEmpty());
  EXPECT_EQ(ErrorLines(), 0u) << log->Dump();
  EXPECT_EQ(log->CountExact("Enter ParseData", loglevel::kTrace), 2u);
  EXPECT_EQ(log->CountExact("Exit ParseData", loglevel::kTrace), 2u);
}

// A damaged policy must not turn into "protect nothing": the parse fails, says why and where,
// and leaves both lists empty so that nothing half-read could be committed.
TEST_F(FilePolicyTest, MalformedDocumentFailsWithParserErrorAndAddsNothing) {
  struct Case {
    std::string bytes;
    std::string description;  // pugixml's
    int offset;
  };
  // Offsets count bytes from the start of the payload; in <policy></other>, byte 10 is where the
  // wrong closing name begins.
  const std::vector<Case> cases = {
      {"<policy><file filename=\"C:\\a.exe\"/><file filename=\"C:\\b.exe\"", "Error parsing start element tag", 59},
      {"<policy><file filename=\"C:\\a.exe\"/>", "Start-end tags mismatch", 34},
      {"not xml at all", "No document element found", 14},
      {"<policy></other>", "Start-end tags mismatch", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Only the log is cleared between cases. Since a failed parse adds nothing, the empty lists
    // also show that no earlier case added anything.
    log->Clear();
    EXPECT_FALSE(ParseBytes(c.bytes));
    EXPECT_THAT(Files(), IsEmpty());
    EXPECT_THAT(Directories(), IsEmpty());
    std::string expected = "ParseData: Policy document is not well-formed XML: " + c.description + " at offset " +
                           std::to_string(c.offset);
    EXPECT_EQ(log->CountExact(expected, loglevel::kError), 1u) << log->Dump();
    // Exactly one Exit line per failed parse shows that ParseData leaves through its logged exit
    // even on failure.
    EXPECT_EQ(log->CountExact("Exit ParseData", loglevel::kTrace), 1u);
  }
}

TEST_F(FilePolicyTest, OnlyPayloadLengthBytesAreRead) {
  // The document proper ends before the trailing garbage, which lies beyond PayloadLength.
  std::string document = "<policy><file filename=\"C:\\a.exe\"/></policy>";
  std::string bytes = document + "<broken";
  EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
  // The length passed is the document's, so "<broken" lies outside the payload. Were it read, the
  // input would be malformed and ParseData would fail as in the malformed cases.
  record.SetPayload(bytes.data(), static_cast<std::uint32_t>(document.size()));
  EXPECT_TRUE(module->ParseData(&record));
  EXPECT_THAT(Files(), ElementsAre("\\Device\\HarddiskVolume2\\a.exe"));
}

TEST_F(FilePolicyTest, Utf16DocumentIsDetectedAndNamesKeepTheirCharacters) {
  std::u16string text = u"\uFEFF<policy><file filename=\"C:\\Donn\u00E9es\\\u00FC\u4E2D.txt\"/></policy>";
  // The text, BOM included, is copied in the host's byte order; the leading U+FEFF gives the
  // parser both the encoding and the order of its units.
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  EXPECT_TRUE(ParseBytes(bytes));
  EXPECT_THAT(Files(), ElementsAre(platform::ToUtf8(u"\\Device\\HarddiskVolume2\\Donn\u00E9es\\\u00FC\u4E2D.txt")));
}

// Documents in UTF-16 or UTF-32, each in both byte orders, and in Latin-1: a unit that is no
// character (a surrogate without its partner, a UTF-32 value beyond U+10FFFF) and a reference
// to none become U+FFFD where they stand, in names and in element and attribute names alike.
enum class Encoding { Utf16Le, Utf16Be, Utf16LeBom, Utf16BeBom, Utf32Le, Utf32BeBom, Latin1 };

bool IsUtf32(Encoding encoding) { return encoding == Encoding::Utf32Le || encoding == Encoding::Utf32BeBom; }

// Builds the document's bytes. For Latin-1, an XML declaration names ISO-8859-1 and each character
// is one byte, which the caller limits to characters up to 0xFF. Otherwise each unit takes `width`
// bytes, low byte first unless big-endian, so 0xFEFF becomes FF FE in UTF-16LE and FE FF in
// UTF-16BE.
std::string Encode(const std::u32string& text, Encoding encoding) {
  if (encoding == Encoding::Latin1) {
    std::string bytes = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    for (char32_t c : text) bytes.push_back(static_cast<char>(c));
    return bytes;
  }
  const bool bigEndian =
      encoding == Encoding::Utf16Be || encoding == Encoding::Utf16BeBom || encoding == Encoding::Utf32BeBom;
  const bool bom =
      encoding == Encoding::Utf16LeBom || encoding == Encoding::Utf16BeBom || encoding == Encoding::Utf32BeBom;
  const std::size_t width = IsUtf32(encoding) ? 4 : 2;
  std::string bytes;
  auto put = [&](char32_t unit) {
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t shift = 8 * (bigEndian ? width - 1 - k : k);
      bytes.push_back(static_cast<char>((unit >> shift) & 0xFF));
    }
  };
  // Only the BOM-marked encodings begin with U+FEFF; for the others, the encoding must be told
  // from the document's first bytes.
  if (bom) put(0xFEFF);
  // Values above 0x10FFFF appear only in utf32Only cases, since put keeps only `width` bytes of a
  // unit.
  for (char32_t c : text) {
    // A character above the basic plane becomes a surrogate pair in UTF-16. For U+1F600,
    // subtracting 0x10000 gives 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low
    // unit is 0xDC00 + 0x200 = 0xDE00.
    if (width == 2 && c > 0xFFFF && c <= 0x10FFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);  // a lone surrogate is written as the unit it is
    }
  }
  return bytes;
}

TEST_F(FilePolicyTest, DocumentsInOtherEncodingsCarryWhatIsNoCharacterAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::u32string children;
    std::vector<std::u16string> files;
    std::vector<std::string> errors;
    bool utf32Only;
  };
  // Only the damaged attribute name logs an error. A damaged element name makes the element
  // neither file nor directory, so it is passed over silently, while a damaged attribute name
  // leaves the file element without its filename attribute.
  const std::vector<Case> cases = {
      {"LoneHighSurrogate", U"<file filename=\"C:\\Windows\\a\xD800" U"b.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\Windows\\a\uFFFD" u"b.exe"}, {}, false},
      {"LoneLowSurrogate", U"<file filename=\"C:\\a\xDC00" U"b.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\a\uFFFD" u"b.exe"}, {}, false},
      {"LoneSurrogateAtTheEnd", U"<file filename=\"C:\\a.exe\xD800\"/>",
       {u"\\Device\\HarddiskVolume2\\a.exe\uFFFD"}, {}, false},
      {"PairInWrongOrder", U"<file filename=\"C:\\a\xDE00\xD83D.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\a\uFFFD\uFFFD.exe"}, {}, false},
      {"CharactersBeyondTheBasicPlaneKept", U"<file filename=\"C:\\\U0001F600\u00E9\u4E2D.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\\U0001F600\u00E9\u4E2D.exe"}, {}, false},
      {"NulReference", U"<file filename=\"C:\\Windows\\a&#0;b.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\Windows\\a\uFFFD" u"b.exe"}, {}, false},
      {"AccentedCharacterBeforeANulReference", U"<file filename=\"C:\\\u00E9&#0;.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\\u00E9\uFFFD.exe"}, {}, false},
      {"SurrogateReference", U"<file filename=\"C:\\a&#xD800;b.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\a\uFFFD" u"b.exe"}, {}, false},
      // A surrogate inside a reference is no digit: the reference stays text.
      {"SurrogateInsideAReference", U"<file filename=\"C:\\a&#6\xD800" U"5;.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\a&#6\uFFFD" u"5;.exe"}, {}, false},
      {"SurrogateInElementName",
       U"<fi\xD800le filename=\"C:\\a.exe\"/><file\xDC00 filename=\"C:\\b.exe\"/>"
       U"<directory\xD800 path=\"C:\\Data\"/>",
       {}, {}, false},
      {"SurrogateInAttributeName", U"<file file\xD800name=\"C:\\a.exe\"/>", {},
       {"HandleFileElement: No FileName attribute."}, false},
      {"UnitBeyondTheLastCharacter", U"<file filename=\"C:\\a\x110000" U"b\x4010000" U"c.exe\"/>",
       {u"\\Device\\HarddiskVolume2\\a\uFFFD" u"b\uFFFD" u"c.exe"}, {}, true},
  };
  for (Encoding encoding : {Encoding::Utf16Le, Encoding::Utf16Be, Encoding::Utf16LeBom, Encoding::Utf16BeBom,
                            Encoding::Utf32Le, Encoding::Utf32BeBom, Encoding::Latin1}) {
    for (const Case& c : cases) {
      // The case with units beyond U+10FFFF runs only in UTF-32, the only encoding here that can
      // write each of them as a single unit.
      if (c.utf32Only && !IsUtf32(encoding)) continue;
      // Latin-1 carries only its own 256 characters.
      if (encoding == Encoding::Latin1 &&
          std::any_of(c.children.begin(), c.children.end(), [](char32_t ch) { return ch > 0xFF; })) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + " in encoding " + std::to_string(static_cast<int>(encoding)));
      // The fixture's module is shared by every iteration, so its lists and log are cleared before
      // each case.
      module->FileList.clear();
      module->DirectoryList.clear();
      log->Clear();
      // The root is encoded together with the children, so any BOM or declaration comes before
      // <policy>.
      EXPECT_TRUE(ParseBytes(Encode(U"<policy>" + c.children + U"</policy>", encoding)));
      std::vector<std::string> expected;
      for (const std::u16string& file : c.files) expected.push_back(platform::ToUtf8(file));
      EXPECT_THAT(Files(), ElementsAreArray(expected));
      EXPECT_THAT(Directories(), IsEmpty());
      std::vector<std::string> errors;
      for (const auto& line : log->Lines()) {
        if (line.level == loglevel::kError) errors.push_back(line.Utf8());
      }
      EXPECT_THAT(errors, ElementsAreArray(c.errors)) << log->Dump();
    }
  }
}

// Nesting depth costs no stack: a million levels are read, walked and freed like any document.
TEST_F(FilePolicyTest, DeeplyNestedDocumentsAreReadWithoutAStepPerLevel) {
  // A million levels; the opening and closing strings take 3 and 4 bytes per level, which the
  // reserves allocate up front.
  constexpr std::size_t kDepth = 1000000;
  std::string open;
  std::string close;
  open.reserve(3 * kDepth);
  close.reserve(4 * kDepth);
  for (std::size_t i = 0; i < kDepth; ++i) {
    open += "<n>";
    close += "</n>";
  }
  const std::string deep = open + "<file filename=\"C:\\deep.exe\"/>" + close;
  // The deep file element is nested, and nested elements are not handled, so only after.exe is
  // added; this also shows the walk reaches a sibling after the deep subtree.
  EXPECT_TRUE(Parse(deep + "<file filename=\"C:\\after.exe\"/>"));
  EXPECT_THAT(Files(), ElementsAre("\\Device\\HarddiskVolume2\\after.exe"));
  module->FileList.clear();
  // An outer file element is taken whatever it contains.
  EXPECT_TRUE(Parse("<file filename=\"C:\\inside.exe\">" + deep + "</file>"));
  EXPECT_THAT(Files(), ElementsAre("\\Device\\HarddiskVolume2\\inside.exe"));
  module->FileList.clear();
  // Never closed: refused, and the half-built tree freed.
  EXPECT_FALSE(Parse(open));
  EXPECT_THAT(Files(), IsEmpty());
}

// ---- File elements ----

struct ElementCase {
  const char* name;
  std::string children;
  std::vector<std::string> files;
  std::vector<std::string> errors;  // level 210 lines, in order
};
void PrintTo(const ElementCase& c, std::ostream* out) { *out << c.name; }

class FileElementTest : public FilePolicyTest, public ::testing::WithParamInterface<ElementCase> {};

TEST_P(FileElementTest, AddsEntries) {
  const ElementCase& c = GetParam();
  EXPECT_TRUE(Parse(c.children));
  EXPECT_THAT(Files(), ElementsAreArray(c.files));
  EXPECT_THAT(Directories(), IsEmpty());
  std::vector<std::string> errors;
  for (const auto& line : log->Lines()) {
    if (line.level == loglevel::kError) errors.push_back(line.Utf8());
  }
  EXPECT_THAT(errors, ElementsAreArray(c.errors)) << log->Dump();
  // Every entry added carries the same flags value, 16, in every case.
  for (const FileEntry& entry : module->FileList) EXPECT_EQ(entry.Flags, 16u);
}

// Element names match without regard to case, but attribute names must be exact, so FileName is
// not filename. Out-of-range references are replaced, never wrapped: 0x100000041 and 4294967296
// taken modulo 2^32 would give 0x41, the letter A, and 0, yet each becomes one U+FFFD. &#X41; with
// a capital X is no reference and stays text. OversizedPartDropped's name of 256 characters is one
// over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, FileElementTest,
    ::testing::Values(
        ElementCase{"Plain", "<file filename=\"C:\\Windows\\notepad.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\Windows\\notepad.exe"}, {}},
        ElementCase{"CapitalElement", "<FILE filename=\"C:\\a.exe\"/><File filename=\"D:\\b.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\a.exe", "\\Device\\HarddiskVolume3\\b.exe"}, {}},
        ElementCase{"AttributeNameKeepsCase", "<file FileName=\"C:\\a.exe\"/><file filename=\"C:\\b.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\b.exe"}, {"HandleFileElement: No FileName attribute."}},
        ElementCase{"NestedIgnored",
                    "<group><file filename=\"C:\\nested.exe\"/><directory path=\"C:\\Windows\"/></group>"
                    "<file filename=\"C:\\top.exe\"><file filename=\"C:\\inner.exe\"/></file>",
                    {"\\Device\\HarddiskVolume2\\top.exe"}, {}},
        ElementCase{"OtherNamesIgnored", "<files filename=\"C:\\a.exe\"/><fil filename=\"C:\\b.exe\"/>", {}, {}},
        ElementCase{"DuplicatesKeptInOrder",
                    "<file filename=\"C:\\b.exe\"/><file filename=\"C:\\a.exe\"/><file filename=\"C:\\b.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\b.exe", "\\Device\\HarddiskVolume2\\a.exe",
                     "\\Device\\HarddiskVolume2\\b.exe"},
                    {}},
        ElementCase{"EmptyFileName", "<file filename=\"\"/>", {"\\Device\\HarddiskVolume2"}, {}},
        ElementCase{"NoDriveUsesSystemDrive", "<file filename=\"\\Windows\\a.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\Windows\\a.exe"}, {}},
        ElementCase{"PathVariablesExpanded", "<file filename=\"%SystemRoot%\\notepad.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\Windows\\notepad.exe"}, {}},
        ElementCase{"EntityReferencesExpanded", "<file filename=\"C:\\A&amp;B\\&#x41;.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\A&B\\A.exe"}, {}},
        // Unconvertible paths are dropped with a line that names them; the walk goes on.
        ElementCase{"UnassignedDriveDropped", "<file filename=\"Q:\\a.exe\"/><file filename=\"C:\\b.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\b.exe"},
                    {"AddFile: Cannot convert path to device form: Q:\\a.exe"}},
        // Ill-formed UTF-8 is replaced, never dropped: a damaged name stays damaged.
        ElementCase{"IllFormedBytesBecomeReplacementCharacters", "<file filename=\"C:\\a\\\xFF\xFE" "b.txt\"/>",
                    {"\\Device\\HarddiskVolume2\\a\\\uFFFD\uFFFD" "b.txt"}, {}},
        ElementCase{"CutSequenceIsOneReplacementCharacter", "<file filename=\"C:\\x\xE2\x82.txt\"/>",
                    {"\\Device\\HarddiskVolume2\\x\uFFFD.txt"}, {}},
        ElementCase{"WellFormedCharactersKept", "<file filename=\"C:\\\xC3\xA9t\xC3\xA9.txt\"/>",
                    {"\\Device\\HarddiskVolume2\\\u00E9t\u00E9.txt"}, {}},
        ElementCase{"DamagedElementNameIsNoFileElement", "<fi\xFFle filename=\"C:\\a.exe\"/>", {}, {}},
        ElementCase{"EncodedSurrogateInElementNameIsNoFileElement", "<fil\xED\xA0\x80" "e filename=\"C:\\a.exe\"/>", {},
                    {}},
        // An encoded surrogate is ill-formed UTF-8 like any other: one replacement per byte that
        // cannot start a sequence.
        ElementCase{"EncodedSurrogateInNameReplaced", "<file filename=\"C:\\a\xED\xA0\x80" "b.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\a\uFFFD\uFFFD\uFFFD" "b.exe"}, {}},
        // A character reference to no character never cuts the name short nor turns into another
        // character: it stands as one replacement character where it was written.
        ElementCase{"NulReferenceDoesNotEndTheName",
                    "<file filename=\"C:\\Windows\\a&#0;b.exe\"/><file filename=\"C:\\c&#x00;&#000;d.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\Windows\\a\uFFFD" "b.exe",
                     "\\Device\\HarddiskVolume2\\c\uFFFD\uFFFD" "d.exe"},
                    {}},
        ElementCase{"SurrogateReferencesReplaced",
                    "<file filename=\"C:\\a&#xD800;b&#56320;c&#xD83D;&#xDE00;.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\a\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD.exe"}, {}},
        ElementCase{"ReferencesBeyondTheLastCharacterReplaced",
                    "<file filename=\"C:\\a&#x110000;b&#x4010000;c&#x100000041;d&#4294967296;e.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\a\uFFFD" "b\uFFFD" "c\uFFFD" "d\uFFFD" "e.exe"}, {}},
        ElementCase{"ValidReferencesKept", "<file filename=\"C:\\&#65;&#x1F600;&#x10FFFF;&#xFFFD;&#x0041;.exe\"/>",
                    {"\\Device\\HarddiskVolume2\\A\U0001F600\U0010FFFF\uFFFD" "A.exe"}, {}},
        // What the parser does not read as a reference stays text, as written.
        ElementCase{"IncompleteReferencesStayText", "<file filename=\"C:\\&#X41;&#;&#x;&#0 &#x0g;&#0\"/>",
                    {"\\Device\\HarddiskVolume2\\&#X41;&#;&#x;&#0 &#x0g;&#0"}, {}},
        ElementCase{"OversizedPartDropped", "<file filename=\"C:\\" + std::string(256, 'n') + "\"/>", {},
                    {"AddFile: Cannot convert path to device form: C:\\" + std::string(256, 'n')}}),
    [](const ::testing::TestParamInfo<ElementCase>& tested) { return std::string(tested.param.name); });

// Pins the exact order and levels. Each element, even one that fails, is framed by its own Enter
// and Exit lines, with the missing-attribute error between them; the trace lines are logged at 180
// and the error at 210.
TEST_F(FilePolicyTest, FileElementTraceLinesFrameEachElement) {
  EXPECT_TRUE(Parse("<file filename=\"C:\\a.exe\"/><file/>"));
  std::vector<std::string> lines;
  for (const auto& line : log->Lines()) lines.push_back(std::to_string(line.level) + " " + line.Utf8());
  EXPECT_THAT(lines, ElementsAre("180 Enter ParseData", "180 Enter HandleFileElement", "180 Exit HandleFileElement",
                                 "180 Enter HandleFileElement", "210 HandleFileElement: No FileName attribute.",
                                 "180 Exit HandleFileElement", "180 Exit ParseData"));
}

TEST_F(FilePolicyTest, NullElementsAreRejected) {
  // A default-constructed pugi::xml_node is the null node; each handler returns false for it and
  // logs its own error line.
  EXPECT_FALSE(module->HandleFileElement(pugi::xml_node()));
  EXPECT_FALSE(module->HandleDirectoryElement(pugi::xml_node()));
  EXPECT_EQ(log->CountExact("Invalid File Hardening Element HandleFileElement", loglevel::kError), 1u);
  EXPECT_EQ(log->CountExact("Invalid HandleDirectoryElement", loglevel::kError), 1u);
  EXPECT_THAT(Files(), IsEmpty());
}

// ---- Directory elements ----

class DirectoryElementTest : public FilePolicyTest {
 protected:
  // The names exercise the patterns. ? stands for exactly one character, so tool?.exe takes
  // tool1.exe and Tool2.EXE but not tool10.exe or toolbox.exe, and case is ignored in matching.
  // toolA.exe is a folder that the pattern also matches, and under only there are folders but no
  // files.
  void SetUp() override {
    FilePolicyTest::SetUp();
    for (const char* name : {"tool1.exe", "Tool2.EXE", "toolbox.exe", "tool10.exe", "readme.txt", "sub\\a.exe",
                             "sub\\b.exe", "sub\\deeper\\c.exe", "only\\x\\y.txt", "only\\z\\y.txt"}) {
      machine.WriteFile(std::string("C:\\Data\\") + name, "x");
    }
    machine.MakeFolder("C:\\Data\\toolA.exe");  // a folder that the pattern also matches
    machine.MakeFolder("C:\\Data\\only\\dir1");
    machine.MakeFolder("C:\\Data\\only\\dir2");
  }
};

struct DirectoryCase {
  const char* name;
  std::string element;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::vector<std::string> errors;
};
void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.name; }

class DirectoryPatternTest : public DirectoryElementTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryPatternTest, ResolvesElement) {
  const DirectoryCase& c = GetParam();
  EXPECT_TRUE(Parse(c.element));
  EXPECT_THAT(Files(), ElementsAreArray(c.files));
  EXPECT_THAT(Directories(), ElementsAreArray(c.directories));
  std::vector<std::string> errors;
  for (const auto& line : log->Lines()) {
    if (line.level == loglevel::kError) errors.push_back(line.Utf8());
  }
  EXPECT_THAT(errors, ElementsAreArray(c.errors)) << log->Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectoryPatternTest,
    ::testing::Values(
        // The doubled backslash of C:\Data\ + \ is reduced once, in the search and in each match;
        // folders that match (toolA.exe) are skipped; names come in the file system's order.
        DirectoryCase{"TrailingBackslashReduced",
                      "<directory path=\"C:\\Data\\\" pattern=\"tool?.exe\"/>",
                      {"\\Device\\HarddiskVolume2\\Data\\tool1.exe", "\\Device\\HarddiskVolume2\\Data\\Tool2.EXE"},
                      {},
                      {}},
        // Only the first doubled backslash is reduced, in the search and in each match; a later
        // one stays as written, and the search still finds the folder's files.
        DirectoryCase{"TwoDoubledBackslashesOnlyTheFirstReduced",
                      "<directory path=\"C:\\\\Data\\\\sub\" pattern=\"*.exe\"/>",
                      {"\\Device\\HarddiskVolume2\\Data\\\\sub\\a.exe",
                       "\\Device\\HarddiskVolume2\\Data\\\\sub\\b.exe"},
                      {},
                      {}},
        DirectoryCase{"TwoDoubledBackslashesInTheSearchError",
                      "<directory path=\"C:\\\\Data\\\\none\" pattern=\"*.exe\"/>",
                      {},
                      {},
                      {"Harden Directory search: C:\\Data\\\\none\\*.exe received invalid handle"}},
        // Without a pattern there is no search, and nothing is reduced.
        DirectoryCase{"WholeDirectoryKeepsDoubledBackslashes",
                      "<directory path=\"C:\\\\Data\\\\sub\"/>",
                      {},
                      {"\\Device\\HarddiskVolume2\\\\Data\\\\sub"},
                      {}},
        DirectoryCase{"Star",
                      "<directory path=\"C:\\Data\" pattern=\"*.exe\"/>",
                      {"\\Device\\HarddiskVolume2\\Data\\tool1.exe", "\\Device\\HarddiskVolume2\\Data\\tool10.exe",
                       "\\Device\\HarddiskVolume2\\Data\\Tool2.EXE", "\\Device\\HarddiskVolume2\\Data\\toolbox.exe"},
                      {},
                      {}},
        // Matches are built from the folder that was searched, not from the element's path.
        DirectoryCase{"PatternWithFolderPart",
                      "<directory path=\"C:\\Data\" pattern=\"sub\\*.exe\"/>",
                      {"\\Device\\HarddiskVolume2\\Data\\sub\\a.exe", "\\Device\\HarddiskVolume2\\Data\\sub\\b.exe"},
                      {},
                      {}},
        DirectoryCase{"OnlySubdirectoriesMatch", "<directory path=\"C:\\Data\\only\" pattern=\"*\"/>", {}, {}, {}},
        DirectoryCase{"NoMatch",
                      "<directory path=\"C:\\Data\" pattern=\"nothing*.exe\"/>",
                      {},
                      {},
                      {"Harden Directory search: C:\\Data\\nothing*.exe received invalid handle"}},
        DirectoryCase{"NoSuchFolder",
                      "<directory path=\"C:\\Missing\" pattern=\"*.exe\"/>",
                      {},
                      {},
                      {"Harden Directory search: C:\\Missing\\*.exe received invalid handle"}},
        DirectoryCase{"EmptyPattern",
                      "<directory path=\"C:\\Data\" pattern=\"\"/>",
                      {},
                      {},
                      {"Harden Directory search: C:\\Data\\ received invalid handle"}},
        DirectoryCase{"NoPathWithPattern",
                      "<directory pattern=\"*.exe\"/>",
                      {},
                      {},
                      {"HandleDirectoryElement: Missing Path attribute."}},
        DirectoryCase{"NoPathNoPattern",
                      "<Directory Path=\"C:\\Data\"/>",
                      {},
                      {},
                      {"HandleDirectoryElement: Missing Path attribute."}},
        DirectoryCase{"WholeDirectory",
                      "<DIRECTORY path=\"C:\\Data\\\"/><directory path=\"D:\\Tools\"/>",
                      {},
                      {"\\Device\\HarddiskVolume2\\Data\\", "\\Device\\HarddiskVolume3\\Tools"},
                      {}},
        DirectoryCase{"WholeDirectoryUnconvertible",
                      "<directory path=\"Q:\\Data\"/>",
                      {},
                      {},
                      {"AddDirectory: Cannot convert path to device form: Q:\\Data"}},
        DirectoryCase{"VariablesInPathNotPattern",
                      "<directory path=\"%SystemDrive%\\Data\" pattern=\"%x%\"/>",
                      {},
                      {},
                      {"Harden Directory search: C:\\Data\\%x% received invalid handle"}}),
    [](const ::testing::TestParamInfo<DirectoryCase>& tested) { return std::string(tested.param.name); });

// A pattern far longer than any path is refused by the search like any other, and the walk goes
// on; the log line keeps the logger's first 2048 characters.
TEST_F(DirectoryElementTest, OverLongPatternIsASearchErrorAndTheWalkGoesOn) {
  const std::string stars(120000, '*');
  // Parse still returns true, because a failed search fails neither the element nor the document.
  EXPECT_TRUE(Parse("<directory path=\"C:\\Data\" pattern=\"" + stars + "\"/><file filename=\"C:\\after.exe\"/>"));
  EXPECT_THAT(Files(), ElementsAre("\\Device\\HarddiskVolume2\\after.exe"));
  const std::string line = "Harden Directory search: C:\\Data\\" + stars + " received invalid handle";
  EXPECT_EQ(log->CountExact(line.substr(0, 2048), loglevel::kError), 1u);
}

TEST_F(DirectoryElementTest, WholeDirectoryIsLoggedAtNormalLevel) {
  EXPECT_TRUE(Parse("<directory path=\"C:\\Data\"/>"));
  EXPECT_EQ(log->CountExact("HandleDirectoryElement: Hardened whole directory and subdirectories", loglevel::kNormal),
            1u);
}

TEST_F(DirectoryElementTest, PatternMatchingOnlyFoldersLogsOnlyTraceLines) {
  // Here the search succeeds and every match is a folder, so unlike NoMatch, no error line is
  // logged and no file is added.
  EXPECT_TRUE(Parse("<directory path=\"C:\\Data\\only\" pattern=\"*\"/>"));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.level, loglevel::kTrace) << line.Utf8();
  EXPECT_THAT(Files(), IsEmpty());
}

// Only the missing path fails the handler; a search with no match and a whole-directory element
// both succeed.
TEST_F(DirectoryElementTest, ResultsOfTheDirectoryHandler) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<p><directory/><directory path=\"C:\\Data\" pattern=\"none\"/><directory path=\"C:\\Data\"/></p>"));
  pugi::xml_node first = document.first_child().first_child();
  EXPECT_FALSE(module->HandleDirectoryElement(first));
  EXPECT_TRUE(module->HandleDirectoryElement(first.next_sibling()));  // searched, nothing found
  EXPECT_TRUE(module->HandleDirectoryElement(first.next_sibling().next_sibling()));
}

TEST_F(DirectoryElementTest, MixedDocumentKeepsDocumentOrderPerList) {
  EXPECT_TRUE(Parse("<file filename=\"C:\\z.exe\"/>"
                    "<directory path=\"C:\\Data\" pattern=\"sub\\a.*\"/>"
                    "<directory path=\"C:\\Data\\sub\"/>"
                    "<file filename=\"C:\\a.exe\"/>"));
  // Files found by a pattern enter FileList at the element's place, between z.exe and a.exe, while
  // the whole directory goes to DirectoryList alone.
  EXPECT_THAT(Files(), ElementsAre("\\Device\\HarddiskVolume2\\z.exe", "\\Device\\HarddiskVolume2\\Data\\sub\\a.exe",
                                   "\\Device\\HarddiskVolume2\\a.exe"));
  EXPECT_THAT(Directories(), ElementsAre("\\Device\\HarddiskVolume2\\Data\\sub"));
}

}  // namespace
