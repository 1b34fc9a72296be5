// Arbitrary bytes as the machine's registry.reg. Reading may skip what does not parse, never
// crash; and what the writer makes of the tree reads back as the same tree, and is written
// again as the same bytes: a write-back loses and moves nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/posix/reg_file.h"
#include "platform/text.h"

namespace {

using platform::posix::RegKey;
using platform::posix::RegValue;

// A key the file shows: named by a section, holding values, or above one that is shown.
bool Shown(const RegKey& key) {
  if (key.listed || !key.Values().empty()) return true;
  for (const auto& child : key.Children()) {
    if (Shown(*child)) return true;
  }
  return false;
}

[[noreturn]] void Fail(const std::string& path, const char* what) {
  std::fprintf(stderr, "registry round trip: %s at [%s]\n", what, path.c_str());
  __builtin_trap();
}

void Compare(const RegKey& written, const RegKey& read, const std::string& path) {
  if (written.Name() != read.Name()) Fail(path, "key name changed");
  if ((written.listed || !written.Values().empty()) != (read.listed || !read.Values().empty())) {
    Fail(path, "key's own section appeared or vanished");
  }
  const auto& values = written.Values();
  const auto& readValues = read.Values();
  if (values.size() != readValues.size()) Fail(path, "value count changed");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const RegValue& a = values[i];
    const RegValue& b = readValues[i];
    if (a.name != b.name) Fail(path + " value " + platform::ToUtf8(a.name), "value name changed");
    if (a.type != b.type) Fail(path + " value " + platform::ToUtf8(a.name), "value type changed");
    if (a.data != b.data) Fail(path + " value " + platform::ToUtf8(a.name), "value data changed");
  }
  std::size_t j = 0;
  const auto& readChildren = read.Children();
  for (const auto& child : written.Children()) {
    if (!Shown(*child)) continue;
    while (j < readChildren.size() && !Shown(*readChildren[j])) ++j;
    const std::string childPath = path + "\\" + platform::ToUtf8(child->Name());
    if (j == readChildren.size()) Fail(childPath, "key lost");
    Compare(*child, *readChildren[j], childPath);
    ++j;
  }
  while (j < readChildren.size() && !Shown(*readChildren[j])) ++j;
  if (j != readChildren.size()) Fail(path + "\\" + platform::ToUtf8(readChildren[j]->Name()), "key appeared");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RegKey parsed;
  platform::posix::ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), parsed);
  const std::string written = platform::posix::FormatRegFile(parsed);

  RegKey reread;
  platform::posix::ParseRegFile(written, reread);
  Compare(parsed, reread, "");
  if (platform::posix::FormatRegFile(reread) != written) Fail("", "second write-back differs from the first");
  return 0;
}
