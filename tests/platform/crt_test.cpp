// Contract tests of the runtime library's _wsplitpath_s, with the buffer sizes the system uses
// (32, 512, 256 and 32 characters) unless a case says otherwise.
#include <gtest/gtest.h>

#include <string>

#include "platform/crt.h"
#include "platform/text.h"

namespace {

using namespace platform;

struct Parts {
  WString drive, dir, fname, ext;
  bool operator==(const Parts&) const = default;
};

void PrintTo(const Parts& parts, std::ostream* out) {
  *out << "{" << ToUtf8(parts.drive) << "|" << ToUtf8(parts.dir) << "|" << ToUtf8(parts.fname) << "|"
       << ToUtf8(parts.ext) << "}";
}

// Sizes of 0 pass no buffer for that part. Buffers start filled with '#', so that a part left
// unwritten shows.
struct Split {
  errno_t result;
  Parts parts;
};

Split SplitPath(const WCHAR* path, std::size_t driveSize = 32, std::size_t dirSize = 512, std::size_t fnameSize = 256,
                std::size_t extSize = 32) {
  WCHAR drive[32], dir[512], fname[256], ext[32];
  for (WCHAR* buffer : {drive, ext}) std::fill(buffer, buffer + 32, u'#');
  std::fill(std::begin(dir), std::end(dir), u'#');
  std::fill(std::begin(fname), std::end(fname), u'#');
  drive[31] = ext[31] = dir[511] = fname[255] = 0;
  errno_t result = _wsplitpath_s(path, driveSize ? drive : nullptr, driveSize, dirSize ? dir : nullptr, dirSize,
                                 fnameSize ? fname : nullptr, fnameSize, extSize ? ext : nullptr, extSize);
  auto part = [](const WCHAR* buffer, std::size_t size) { return size ? WString(buffer) : WString(u"-"); };
  return {result, {part(drive, driveSize), part(dir, dirSize), part(fname, fnameSize), part(ext, extSize)}};
}

TEST(Crt, SplitPathSplitsAsTheRuntimeDoes) {
  struct Case {
    const WCHAR* path;
    Parts parts;
  } const cases[] = {
      {u"C:\\Windows\\notepad.exe", {u"C:", u"\\Windows\\", u"notepad", u".exe"}},
      {u"\\Windows\\notepad.exe", {u"", u"\\Windows\\", u"notepad", u".exe"}},
      {u"C:foo", {u"C:", u"", u"foo", u""}},
      {u"\\\\server\\share\\x.txt", {u"", u"\\\\server\\share\\", u"x", u".txt"}},
      {u"C:/a/b.c.d", {u"C:", u"/a/", u"b.c", u".d"}},
      {u"1:x", {u"1:", u"", u"x", u""}},  // any character before a colon is a drive
      {u"a.b\\c", {u"", u"a.b\\", u"c", u""}},
      {u"dir\\", {u"", u"dir\\", u"", u""}},
      {u".hidden", {u"", u"", u"", u".hidden"}},
      {u"name.", {u"", u"", u"name", u"."}},
      {u"", {u"", u"", u"", u""}},
      {u"C:", {u"C:", u"", u"", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    Split split = SplitPath(c.path);
    EXPECT_EQ(split.result, 0);
    EXPECT_EQ(split.parts, c.parts);
  }
}

TEST(Crt, SplitPathLeavesOutPartsNobodyAskedFor) {
  Split split = SplitPath(u"C:\\Windows\\notepad.exe", 0, 0, 256, 0);
  EXPECT_EQ(split.result, 0);
  EXPECT_EQ(split.parts, (Parts{u"-", u"-", u"notepad", u"-"}));
}

TEST(Crt, APartThatDoesNotFitEmptiesEveryPart) {
  struct Case {
    const char* name;
    std::size_t drive, dir, fname, ext;
    errno_t result;
  } const cases[] = {
      {"everything fits exactly", 3, 10, 8, 5, 0},
      {"drive", 2, 10, 8, 5, ERANGE_CODE},
      {"folder", 3, 9, 8, 5, ERANGE_CODE},
      {"file name", 3, 10, 7, 5, ERANGE_CODE},
      {"extension", 3, 10, 8, 4, ERANGE_CODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Split split = SplitPath(u"C:\\Windows\\notepad.exe", c.drive, c.dir, c.fname, c.ext);
    EXPECT_EQ(split.result, c.result);
    if (c.result != 0) {
      EXPECT_EQ(split.parts, (Parts{u"", u"", u"", u""}));
    }
  }
}

TEST(Crt, BuffersAndSizesMustAgree) {
  WCHAR buffer[32];
  buffer[0] = u'#';
  EXPECT_EQ(_wsplitpath_s(u"C:\\a.b", nullptr, 3, buffer, 32, nullptr, 0, nullptr, 0), EINVAL_CODE);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(_wsplitpath_s(u"C:\\a.b", buffer, 0, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL_CODE);
  buffer[0] = u'#';
  EXPECT_EQ(_wsplitpath_s(nullptr, buffer, 32, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL_CODE);
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
