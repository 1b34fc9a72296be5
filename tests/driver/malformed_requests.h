// Malformed list requests, each with a part of the reason the driver gives: the contract's
// parsers, the driver stand-in and the kernel-mode driver are all held to this one table.
#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver_contract.h"
#include "request_bytes.h"

namespace ovx::testing::requests {

using ovx::testing::Bytes;
using ovx::testing::Put32;
using ovx::testing::PutText;
using namespace ovxdriver;

inline void Poke32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct MalformedCase {
  const char* name;
  bool registry;
  std::function<Bytes()> make;
  const char* reason;  // part of the expected reason
};
inline void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

inline Bytes TwoFiles() { return BuildFileRequest({{16, u"ab"}, {16, u"cde"}}); }    // records of 14 and 16 bytes
inline Bytes OneKey() { return BuildRegistryRequest({{u"K", u"", u"Run", u"x"}}); }  // area: K(4) Run(8) x(4)

inline const MalformedCase kMalformed[] = {
    {"Empty", false, [] { return Bytes{}; }, "shorter than"},
    {"OnlyTotalLength", false,
     [] {
       return Bytes{4, 0, 0, 0};
     },
     "shorter than"},
    {"NoRecords", false, [] { return Bytes{8, 0, 0, 0, 0, 0, 0, 0}; }, "no record"},
    {"TotalLengthTooSmall", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 0, static_cast<std::uint32_t>(b.size() - 2));
       return b;
     },
     "differs from"},
    {"TotalLengthTooLarge", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 0, static_cast<std::uint32_t>(b.size() + 4));
       return b;
     },
     "differs from"},
    {"LongerThan4096", false,
     [] {
       Bytes b = BuildFileRequest({{16, WString(2039, u'a')}, {16, u""}});
       return b;
     },
     "longer than 4096"},
    {"TerminatorMissing", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, b.size() - 4, 0x41);
       return b;
     },
     "terminator"},
    {"RecordRunsPastTheEnd", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 4 + 14, 17 + 4);
       return b;
     },
     "runs past"},
    {"RecordShorterThanItsHeader", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 4, 6);
       return b;
     },
     "shorter than the smallest"},
    {"OddRecordLength", false,
     [] {
       Bytes b = BuildFileRequest({{16, u"abc"}, {16, u"d"}});
       Poke32(b, 4, 15);
       return b;
     },
     "odd"},
    {"FileNameNotTerminated", false,
     [] {
       Bytes b = TwoFiles();
       b[4 + 12] = 'x';  // the terminator of "ab"
       return b;
     },
     "not terminated"},
    {"FileNameEndsEarly", false,
     [] {
       Bytes b = TwoFiles();
       b[4 + 8] = 0;  // "ab" becomes "" followed by stray bytes
       return b;
     },
     "ends before its record"},
    {"ZeroRecordLengthBeforeTheEnd", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 4 + 14, 0);
       return b;
     },
     "before the end"},
    {"KeyNameNotTerminated", true,
     [] {
       Bytes b = BuildRegistryRequest({{u"K", u"", u"", u""}});
       b[4 + 16 + 2] = 'x';
       return b;
     },
     "KeyName is not terminated"},
    {"ValueNameOffsetOutsideTheTextArea", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 8, 16);
       return b;
     },
     "outside the text area"},
    {"ValueNameOffsetWithAGap", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 8, 6);
       return b;
     },
     "not where the previous text ends"},
    {"ValueNameOffsetInsideKeyName", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 8, 2);
       return b;
     },
     "not where the previous text ends"},
    {"OffsetsOutOfOrder", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 4, 12);  // Reserved1 claims the text after ValueName
       return b;
     },
     "not where the previous text ends"},
    {"TextAreaWithLeftovers", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 12, 0);  // Reserved2 dropped, its bytes stay
       return b;
     },
     "bytes after its last text"},
    {"OffsetNamesAnEmptyText", true,
     [] {
       Bytes b;
       Put32(b, 30);
       Put32(b, 22);
       Put32(b, 0);
       Put32(b, 4);  // ValueName at 4: only a terminator there
       Put32(b, 0);
       PutText(b, "K");
       b.push_back(0);
       b.push_back(0);
       Put32(b, 0);
       return b;
     },
     "names an empty text"},
    {"ValueNameNotTerminated", true,
     [] {
       Bytes b = OneKey();
       b[4 + 16 + 4 + 6] = 'x';  // the terminator of "Run"
       b[4 + 16 + 4 + 8] = 'y';  // and of "x", so no zero follows inside the record
       b[4 + 16 + 4 + 10] = 'z';
       return b;
     },
     "not terminated"},
    {"FileRequestReadAsRegistry", true, [] { return TwoFiles(); }, "shorter than the smallest"},
};

}  // namespace ovx::testing::requests
