#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <boost/serialization/base_object.hpp>

#include "framework/event_archive.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
// A record type of another component that extends EventData and sends it through a pointer
// to the base; the archive names its class and carries the base's form inside. Its anonymous
// namespace matters: a type of internal linkage sits beside EventData in the library's type
// registry, which MinGW-w64's std::type_info::before cannot order on its own.
class TaggedRecord : public EventData {
 public:
  std::int32_t Tag = 0;

  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& boost::serialization::base_object<EventData>(*this);
    archive& Tag;
  }
};
}  // namespace

BOOST_CLASS_EXPORT_GUID(TaggedRecord, "TaggedRecord")

// The largest single allocation while a watch is on, to show that a length claimed by an
// archive never turns into an allocation of that size.
namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largestAllocation{0};
}  // namespace

// Kept out of line: once inlined, GCC pairs the malloc and free inside with the operators' own
// callers and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using boost::archive::archive_exception;

std::size_t LargestAllocationDuring(const std::function<void()>& action) {
  largestAllocation = 0;
  watching = true;
  try {
    action();
  } catch (...) {
    watching = false;
    throw;
  }
  watching = false;
  return largestAllocation;
}

// A stream that cannot seek, like a pipe: the loader cannot ask it how much is left.
class ForwardOnlyBuffer : public std::streambuf {
 public:
  explicit ForwardOnlyBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 private:
  std::string text_;
};

enum class Input { Seekable, ForwardOnly };

std::string Name(Input input) { return input == Input::Seekable ? "Seekable" : "ForwardOnly"; }
void PrintTo(Input input, std::ostream* out) { *out << Name(input); }

std::string Save(const EventData& record) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << record;
  }
  return out.str();
}

void Load(const std::string& text, EventData& record, Input input = Input::Seekable) {
  if (input == Input::Seekable) {
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    archive >> record;
  } else {
    ForwardOnlyBuffer buffer(text);
    std::istream in(&buffer);
    boost::archive::text_iarchive archive(in);
    archive >> record;
  }
}

// The archive's own header.
std::string LibraryHeader() {
  return "22 serialization::archive " + std::to_string(boost::archive::BOOST_ARCHIVE_VERSION());
}

// The header, then the record's class information: tracked (the record is registered for
// saving through pointers, so the library tracks it), version 0, and the object's number on
// a line of its own.
std::string Header() { return LibraryHeader() + " 1 0\n0"; }

// A literal that holds NULs, without its terminator.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// UTF-16 code units as raw little-endian byte pairs.
std::string Units(const WString& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return text;
}

std::string BreakLines(const std::string& text, std::size_t width) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += width) {
    if (i > 0) lines += '\n';
    lines += text.substr(i, width);
  }
  return lines;
}

std::vector<std::uint8_t> Pattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

void ExpectSameRecord(const EventData& actual, const EventData& expected) {
  EXPECT_EQ(actual.Source, expected.Source);
  EXPECT_EQ(actual.Type, expected.Type);
  EXPECT_EQ(actual.CodeA, expected.CodeA);
  EXPECT_EQ(actual.Sender, expected.Sender);
  EXPECT_EQ(actual.CodeB, expected.CodeB);
  EXPECT_EQ(actual.TextA, expected.TextA);
  EXPECT_EQ(actual.TextB, expected.TextB);
  ASSERT_EQ(actual.PayloadLength, expected.PayloadLength);
  if (expected.PayloadLength == 0) {
    EXPECT_EQ(actual.Payload, nullptr);
  } else {
    ASSERT_NE(actual.Payload, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(actual.Payload, actual.Payload + actual.PayloadLength),
              std::vector<std::uint8_t>(expected.Payload, expected.Payload + expected.PayloadLength));
  }
  EXPECT_EQ(actual.Value, expected.Value);
  EXPECT_EQ(actual.Subject, expected.Subject);
  ASSERT_EQ(actual.Entries.size(), expected.Entries.size());
  auto a = actual.Entries.begin();
  for (const EventEntry& e : expected.Entries) {
    EXPECT_EQ(a->Number, e.Number);
    EXPECT_EQ(a->First, e.First);
    EXPECT_EQ(a->Second, e.Second);
    ++a;
  }
}

// A record with every field away from its default.
void Fill(EventData& record) {
  record.Source = u"OVX.Service";
  record.Type = u"RequestPolicy";
  record.CodeA = 7;
  record.Sender = u"Hardening";
  record.CodeB = -3;
  record.TextA = u"a";
  record.Value = 42;
  record.Subject = u"OVX.Service.ApplyFileHardenPolicy";
  record.SetPayload("xyz", 3);
  record.Entries.push_back({1, u"k", u"v"});
  record.Entries.push_back({-2, u"", u"w"});
}

void ExpectArchiveError(const std::string& text, archive_exception::exception_code code, Input input) {
  EventData record;
  try {
    Load(text, record, input);
    ADD_FAILURE() << "loaded without error";
  } catch (const archive_exception& e) {
    EXPECT_EQ(e.code, code) << e.what();
  }
}

class ArchiveInputTest : public ::testing::TestWithParam<Input> {};

INSTANTIATE_TEST_SUITE_P(EventArchive, ArchiveInputTest, ::testing::Values(Input::Seekable, Input::ForwardOnly),
                         [](const auto& tested) { return Name(tested.param); });

TEST(EventArchiveTest, DefaultRecordSavesExactlyTheDefaults) {
  EventData record;
  const std::string text = Save(record);
  // Empty Source and Type, CodeA and CodeB 2, empty Sender, TextA and TextB, PayloadLength 0
  // and no block, Value 0, empty Subject, no entries. An empty string is "0" and its
  // separator, so the next token follows after two spaces.
  EXPECT_EQ(text, Header() + " 0  0  2 2 0  0  0  0 0 0  0\n");

  EventData loaded(u"old", u"old", u"old");
  loaded.CodeA = 9;
  Load(text, loaded);
  ExpectSameRecord(loaded, EventData());
}

TEST(EventArchiveTest, FieldsAreWrittenInArchiveOrder) {
  EventData record;
  Fill(record);
  // CodeB follows CodeA, ahead of Sender; the payload block starts after two line breaks and
  // the token after it on a new line; entries carry no class information.
  const std::string expected = Header() + " 11 " + Units(u"OVX.Service") + " 13 " + Units(u"RequestPolicy") +
                               " 7 -3 9 " + Units(u"Hardening") + " 1 " + Units(u"a") + " 0  3\n\neHl6\n42 33 " +
                               Units(u"OVX.Service.ApplyFileHardenPolicy") + " 2 1 1 " + Units(u"k") + " 1 " +
                               Units(u"v") + " -2 0  1 " + Units(u"w") + "\n";
  EXPECT_EQ(Save(record), expected);
}

// The record's numbers come out as every other number of the archive: in the format the
// caller's stream is set to, like the library's own tokens.
TEST(EventArchiveTest, NumbersFollowTheStreamsFormat) {
  struct Case {
    const char* name;
    std::ios::fmtflags flags;
    std::ios::fmtflags field;
    std::string body;
  };
  const Case cases[] = {
      {"hex", std::ios::hex, std::ios::basefield,
       " b " + Units(u"OVX.Service") + " d " + Units(u"RequestPolicy") + " 7 fffffffd 9 " + Units(u"Hardening") +
           " 1 " + Units(u"a") + " 0  3\n\neHl6\n2a 21 " + Units(u"OVX.Service.ApplyFileHardenPolicy") + " 2 1 1 " +
           Units(u"k") + " 1 " + Units(u"v") + " fffffffe 0  1 " + Units(u"w") + "\n"},
      {"showpos", std::ios::showpos, std::ios::showpos,
       " 11 " + Units(u"OVX.Service") + " 13 " + Units(u"RequestPolicy") + " +7 -3 9 " + Units(u"Hardening") + " 1 " +
           Units(u"a") + " 0  3\n\neHl6\n42 33 " + Units(u"OVX.Service.ApplyFileHardenPolicy") + " 2 +1 1 " +
           Units(u"k") + " 1 " + Units(u"v") + " -2 0  1 " + Units(u"w") + "\n"},
  };
  EventData record;
  Fill(record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    out.setf(c.flags, c.field);
    {
      boost::archive::text_oarchive archive(out);
      archive << record;
    }
    const std::string text = out.str();
    ASSERT_GE(text.size(), c.body.size());
    EXPECT_EQ(text.substr(text.size() - c.body.size()), c.body);
  }
}

TEST_P(ArchiveInputTest, FullRecordLoadsBackEqual) {
  EventData record;
  Fill(record);
  EventData loaded;
  Load(Save(record), loaded, GetParam());
  ExpectSameRecord(loaded, record);
}

TEST_P(ArchiveInputTest, PayloadIsTheLibrarysBase64BlockAndLoadsBackByteForByte) {
  struct Case {
    std::size_t length;
    const char* padding;
  };
  // 54 bytes fill one line of 72 characters exactly; 55 bytes take a second line holding the
  // last characters and the padding. 4096 bytes run over many lines.
  const Case cases[] = {{1, "=="}, {2, "="}, {3, ""}, {54, ""}, {55, "=="}, {4096, "=="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<std::uint8_t> bytes = Pattern(c.length);
    EventData record;
    record.SetPayload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    const std::string text = Save(record);

    const std::string base64 = Base64(bytes);
    EXPECT_EQ(base64.substr(std::min(base64.find('='), base64.size())), c.padding);
    const std::string expected = Header() + " 0  0  2 2 0  0  0  " + std::to_string(c.length) + "\n\n" +
                                 BreakLines(base64, 72) + "\n0 0  0\n";
    EXPECT_EQ(text, expected);

    EventData loaded;
    Load(text, loaded, GetParam());
    ExpectSameRecord(loaded, record);
  }
}

// The library's own save_binary and load_binary, for comparison: a length, the block, a number.
std::string LibraryBlock(const std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out, boost::archive::no_header);
    archive << static_cast<std::uint32_t>(bytes.size());
    archive.save_binary(bytes.data(), bytes.size());
    archive << value;
  }
  std::string text = out.str();
  text.pop_back();  // the line break that closes the archive
  return text;
}

std::vector<std::uint8_t> LibraryLoad(const std::string& text, std::uint32_t& value) {
  std::istringstream in(text);
  boost::archive::text_iarchive archive(in, boost::archive::no_header);
  std::uint32_t length = 0;
  archive >> length;
  std::vector<std::uint8_t> bytes(length);
  archive.load_binary(bytes.data(), length);
  archive >> value;
  return bytes;
}

// The library's block with its Base64 lines broken after `width` characters instead.
std::string Rebroken(const std::string& block, std::size_t width) {
  const std::size_t start = block.find("\n\n") + 2;
  const std::size_t end = block.rfind('\n');
  std::string base64;
  for (char c : block.substr(start, end - start)) {
    if (c != '\n') base64 += c;
  }
  return block.substr(0, start) + BreakLines(base64, width) + block.substr(end);
}

TEST_P(ArchiveInputTest, PayloadBlockIsTheLibrarysBrokenAfter72AndTheLibraryReadsIt) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 300; ++length) lengths.push_back(length);
  // Whole lines of ours (54 bytes) and of the library's (57 bytes), and either side of them.
  for (std::size_t lineBytes : {54, 57}) {
    for (std::size_t lines : {10, 20, 71}) {
      const std::size_t whole = lines * lineBytes;
      for (std::size_t length : {whole - 1, whole, whole + 1, whole + 2}) lengths.push_back(length);
    }
  }
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes = Pattern(length);
    for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<std::uint8_t>(0xFF - i);
    EventData record;
    record.SetPayload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    record.Value = 77;
    const std::string text = Save(record);
    const std::string block = Rebroken(LibraryBlock(bytes, 77), 72);
    const std::size_t at = text.find(" " + block + " ");
    ASSERT_NE(at, std::string::npos);
    std::uint32_t libraryValue = 0;
    EXPECT_EQ(LibraryLoad(block, libraryValue), bytes);
    EXPECT_EQ(libraryValue, 77u);

    EventData loaded;
    Load(text, loaded, GetParam());
    ExpectSameRecord(loaded, record);
  }
}

TEST_P(ArchiveInputTest, PayloadBlockReadsWhiteSpaceAsTheLibraryDoes) {
  const std::vector<std::uint8_t> bytes = Pattern(200);
  const std::string block = LibraryBlock(bytes, 5);
  // Line breaks as CR LF, blanks and tabs between characters.
  std::string spaced;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && i > 5) spaced += "\r\n";
    else spaced += block[i];
    if (i > 10 && i < 150 && i % 13 == 0 && block[i] != '\n') spaced += i % 2 == 0 ? " " : "\t";
  }
  std::uint32_t libraryValue = 0;
  const std::vector<std::uint8_t> libraryBytes = LibraryLoad(spaced, libraryValue);
  ASSERT_EQ(libraryBytes, bytes);

  const std::string text = Header() + " 0  0  2 2 0  0  0  " + spaced + " 0  0\n";
  EventData loaded;
  Load(text, loaded, GetParam());
  ASSERT_EQ(loaded.PayloadLength, 200u);
  EXPECT_EQ(std::vector<std::uint8_t>(loaded.Payload, loaded.Payload + 200), libraryBytes);
  EXPECT_EQ(loaded.Value, libraryValue);
}

// Writers on the library's own save_binary break their lines after 76 characters.
TEST_P(ArchiveInputTest, BlockBrokenAfter76CharactersAlsoLoads) {
  const std::vector<std::uint8_t> bytes = Pattern(200);
  const std::string text = Header() + " 0  0  2 2 0  0  0  200\n\n" + BreakLines(Base64(bytes), 76) + "\n0 0  0\n";
  EventData loaded;
  Load(text, loaded, GetParam());
  ASSERT_EQ(loaded.PayloadLength, 200u);
  EXPECT_EQ(std::vector<std::uint8_t>(loaded.Payload, loaded.Payload + 200), bytes);
}

TEST_P(ArchiveInputTest, WideTextIsWrittenAsUtf16LittleEndianUnits) {
  EventData record;
  // e-acute, the euro sign and G clef, a surrogate pair: four code units.
  record.Source = u"\u00e9\u20ac\U0001D11E";
  const std::string text = Save(record);
  EXPECT_EQ(text, Header() + Bytes(" 4 \xE9\x00\xAC\x20\x34\xD8\x1E\xDD") + " 0  2 2 0  0  0  0 0 0  0\n");

  EventData loaded;
  Load(text, loaded, GetParam());
  EXPECT_EQ(loaded.Source, record.Source);
}

TEST_P(ArchiveInputTest, TextWithNulIsSavedWholeAndLoadsUpToTheNul) {
  EventData record;
  record.Subject = WString(u"ab\0cd", 5);
  record.Entries.push_back({3, WString(u"\0x", 2), u"y"});
  const std::string text = Save(record);
  EXPECT_NE(text.find(Bytes(" 5 a\0b\0\0\0c\0d\0 ")), std::string::npos);

  EventData loaded;
  Load(text, loaded, GetParam());
  EXPECT_EQ(loaded.Subject, u"ab");
  ASSERT_EQ(loaded.Entries.size(), 1u);
  EXPECT_EQ(loaded.Entries.front().First, u"");
  EXPECT_EQ(loaded.Entries.front().Second, u"y");
}

TEST_P(ArchiveInputTest, EntriesKeepTheirOrder) {
  EventData record;
  for (int i = 0; i < 20; ++i) {
    record.Entries.push_back({i * 3 - 7, u"first " + WString(1, static_cast<char16_t>(u'A' + i)),
                              u"second " + WString(1, static_cast<char16_t>(u'a' + i))});
  }
  EventData loaded;
  Load(Save(record), loaded, GetParam());
  ExpectSameRecord(loaded, record);
}

TEST_P(ArchiveInputTest, LoadReplacesPayloadAndEntriesOfTheRecord) {
  EventData held;
  Fill(held);
  const std::vector<std::uint8_t> big = Pattern(500);
  held.SetPayload(big.data(), 500);

  // Over a default archive: everything the record held is released (the sanitizer leg
  // reports a leak otherwise).
  Load(Save(EventData()), held, GetParam());
  ExpectSameRecord(held, EventData());

  // Over an archive with a smaller payload and other entries: nothing of the old content stays.
  Fill(held);
  EventData other;
  other.SetPayload("Q", 1);
  other.Entries.push_back({5, u"only", u"one"});
  Load(Save(other), held, GetParam());
  ExpectSameRecord(held, other);
}

std::unique_ptr<EventData> RoundTripThroughPointer(const EventData& record) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    const EventData* pointer = &record;
    archive << pointer;
  }
  std::istringstream in(out.str());
  boost::archive::text_iarchive archive(in);
  EventData* loaded = nullptr;
  archive >> loaded;
  return std::unique_ptr<EventData>(loaded);
}

TEST(EventArchiveTest, RecordSavedThroughAPointerLoadsAsANewRecord) {
  EXPECT_TRUE(EventArchiveRegistered());
  EventData record;
  Fill(record);
  const auto loaded = RoundTripThroughPointer(record);
  ASSERT_NE(loaded, nullptr);
  ExpectSameRecord(*loaded, record);
}

TEST(EventArchiveTest, DerivedRecordSavedThroughABasePointerLoadsAsItsOwnType) {
  TaggedRecord record;
  Fill(record);
  record.Tag = 77;
  const auto loaded = RoundTripThroughPointer(record);
  const auto* tagged = dynamic_cast<const TaggedRecord*>(loaded.get());
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->Tag, 77);
  ExpectSameRecord(*loaded, record);
}

TEST_P(ArchiveInputTest, EveryTruncationFailsWithStreamErrorAndKeepsTheRecordSound) {
  EventData record;
  Fill(record);
  const std::vector<std::uint8_t> bytes = Pattern(100);
  record.SetPayload(bytes.data(), 100);
  const std::string text = Save(record);
  // Past the archive's own header; only the closing line break may go.
  const std::size_t start = LibraryHeader().size();
  for (std::size_t cut = start; cut + 1 < text.size(); ++cut) {
    SCOPED_TRACE(cut);
    EventData loaded;
    try {
      Load(text.substr(0, cut), loaded, GetParam());
      ADD_FAILURE() << "loaded without error";
    } catch (const archive_exception& e) {
      EXPECT_EQ(e.code, archive_exception::input_stream_error) << e.what();
    }
    // Whatever was read is consistent: a payload is either complete or absent.
    if (loaded.PayloadLength != 0) {
      ASSERT_NE(loaded.Payload, nullptr);
      EXPECT_EQ(std::vector<std::uint8_t>(loaded.Payload, loaded.Payload + loaded.PayloadLength), bytes);
    } else {
      EXPECT_EQ(loaded.Payload, nullptr);
    }
  }
}

TEST_P(ArchiveInputTest, ThrowingLoadLeavesWhatWasReadSoFar) {
  EventData record;
  Fill(record);
  const std::string text = Save(record);

  // Cut inside the payload block: the texts before it stay, the payload is not attached.
  EventData inBlock;
  EXPECT_THROW(Load(text.substr(0, text.find("eHl6") + 2), inBlock, GetParam()), archive_exception);
  EXPECT_EQ(inBlock.Source, u"OVX.Service");
  EXPECT_EQ(inBlock.CodeB, -3);
  EXPECT_EQ(inBlock.TextA, u"a");
  EXPECT_EQ(inBlock.PayloadLength, 0u);
  EXPECT_EQ(inBlock.Payload, nullptr);
  EXPECT_EQ(inBlock.Value, 0u);

  // Cut inside the second entry: the first is there.
  EventData inEntries;
  EXPECT_THROW(Load(text.substr(0, text.size() - 3), inEntries, GetParam()), archive_exception);
  EXPECT_EQ(inEntries.Subject, record.Subject);
  ASSERT_EQ(inEntries.Entries.size(), 1u);
  EXPECT_EQ(inEntries.Entries.front().First, u"k");
}

// A number that fails to read leaves its field as it was (the defaults, after the load's Clear);
// the fields before it are read.
TEST_P(ArchiveInputTest, ANumberThatFailsToReadKeepsItsField) {
  struct Case {
    const char* name;
    std::string body;
    std::int32_t codeA;
    std::int32_t codeB;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"CodeA not a number", " 0  0  x 5 0  0  0  0 7 0  0\n", 2, 2, 0},
      {"CodeB out of range", " 0  0  5 99999999999 0  0  0  0 7 0  0\n", 5, 2, 0},
      {"CodeB below range", " 0  0  5 -99999999999 0  0  0  0 7 0  0\n", 5, 2, 0},
      {"Value out of range", " 0  0  5 6 0  0  0  0 99999999999 0  0\n", 5, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventData record;
    EXPECT_THROW(Load(Header() + c.body, record, GetParam()), archive_exception);
    EXPECT_EQ(record.CodeA, c.codeA);
    EXPECT_EQ(record.CodeB, c.codeB);
    EXPECT_EQ(record.Value, c.value);
  }
}

TEST_P(ArchiveInputTest, MalformedArchivesFailWithTheArchiveException) {
  const std::string body = " 0  0  2 2 0  0  0  0 0 0  0\n";
  struct Case {
    const char* name;
    std::string text;
    archive_exception::exception_code code;
  };
  const Case cases[] = {
      {"class version 1", LibraryHeader() + " 1 1\n0" + body, archive_exception::unsupported_class_version},
      {"code out of range", Header() + " 0  0  99999999999 2 0  0  0  0 0 0  0\n", archive_exception::input_stream_error},
      {"payload length out of range", Header() + " 0  0  2 2 0  0  0  4294967296\n\nAAAA\n0 0  0\n",
       archive_exception::input_stream_error},
      {"character outside Base64", Header() + " 0  0  2 2 0  0  0  3\n\nA*AA\n0 0  0\n",
       archive_exception::input_stream_error},
      {"letter where a number belongs", Header() + " 0  0  2 x 0  0  0  0 0 0  0\n",
       archive_exception::input_stream_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectArchiveError(c.text, c.code, GetParam());
  }
}

TEST_P(ArchiveInputTest, ClaimedLengthsNeverBecomeAllocations) {
  const std::string prefix = Header() + " 0  0  2 2 0  0  0  ";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"4 GiB payload", prefix + "4294967295\n\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n0 0  0\n"},
      {"2^31-unit string", Header() + " 2147483648 " + std::string(60, 'x')},
      {"2^62-unit string", Header() + " 4611686018427387904 " + std::string(60, 'x')},
      {"2^63-unit string", Header() + " 9223372036854775808 " + std::string(60, 'x')},
      {"entry text of 2^31 units", prefix + "0 0 0  1 5 1000000000 abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t largest = LargestAllocationDuring(
        [&] { ExpectArchiveError(c.text, archive_exception::input_stream_error, GetParam()); });
    EXPECT_LT(largest, 64u * 1024u);
  }
}

TEST(EventArchiveTest, LengthWithoutABufferSavesNoPayload) {
  // A record whose length promises bytes it does not hold writes no block instead of reading
  // from a null pointer.
  EventData record;
  record.PayloadLength = 5;
  EXPECT_EQ(Save(record), Save(EventData()));
}

TEST(EventArchiveTest, SaveToAFailedStreamThrowsStreamError) {
  EventData record;
  Fill(record);
  std::ostringstream out;
  boost::archive::text_oarchive archive(out);
  out.setstate(std::ios::badbit);
  try {
    archive << record;
    ADD_FAILURE() << "saved without error";
  } catch (const archive_exception& e) {
    EXPECT_EQ(e.code, archive_exception::output_stream_error);
  }
}

}  // namespace
