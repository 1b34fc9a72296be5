// Arbitrary bytes as the machine's registry.reg. Reading may skip what does not parse, never
// crash; and what the writer makes of the tree reads back as the same tree, and is written
// again as the same bytes: a write-back loses and moves nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/posix/reg_file.h"
#include "platform/text.h"

namespace {

using platform::posix::RegKey;
using platform::posix::RegValue;

// The keys the file shows: named by a section, holding values, or above one that is shown.
// Worked out without recursion: a tree may be as deep as the input allows.
std::unordered_set<const RegKey*> ShownKeys(const RegKey& root) {
  std::vector<const RegKey*> order{&root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& child : order[i]->Children()) order.push_back(child.get());
  }
  std::unordered_set<const RegKey*> shown;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const RegKey* key = *it;
    bool visible = key->listed || !key->Values().empty();
    for (const auto& child : key->Children()) visible = visible || shown.count(child.get()) > 0;
    if (visible) shown.insert(key);
  }
  return shown;
}

[[noreturn]] void Fail(const RegKey& key, std::size_t depth, const char* what) {
  std::fprintf(stderr, "registry round trip: %s at key \"%s\" (depth %zu)\n", what, platform::ToUtf8(key.Name()).c_str(),
               depth);
  __builtin_trap();
}

void Compare(const RegKey& writtenRoot, const RegKey& readRoot) {
  const auto writtenShown = ShownKeys(writtenRoot);
  const auto readShown = ShownKeys(readRoot);
  struct Pair {
    const RegKey* written;
    const RegKey* read;
    std::size_t depth;
  };
  std::vector<Pair> pending{{&writtenRoot, &readRoot, 0}};
  while (!pending.empty()) {
    const Pair pair = pending.back();
    pending.pop_back();
    const RegKey& written = *pair.written;
    const RegKey& read = *pair.read;
    if (written.Name() != read.Name()) Fail(written, pair.depth, "key name changed");
    // The root stands for no section (deleting a hive marks it, to no effect on the file).
    if (pair.depth > 0 &&
        (written.listed || !written.Values().empty()) != (read.listed || !read.Values().empty())) {
      Fail(written, pair.depth, "key's own section appeared or vanished");
    }
    const auto& values = written.Values();
    const auto& readValues = read.Values();
    if (values.size() != readValues.size()) Fail(written, pair.depth, "value count changed");
    for (std::size_t i = 0; i < values.size(); ++i) {
      const RegValue& a = values[i];
      const RegValue& b = readValues[i];
      if (a.name != b.name) Fail(written, pair.depth, "value name changed");
      if (a.type != b.type) Fail(written, pair.depth, "value type changed");
      if (a.data != b.data) Fail(written, pair.depth, "value data changed");
    }
    std::vector<const RegKey*> shownWritten, shownRead;
    for (const auto& child : written.Children()) {
      if (writtenShown.count(child.get())) shownWritten.push_back(child.get());
    }
    for (const auto& child : read.Children()) {
      if (readShown.count(child.get())) shownRead.push_back(child.get());
    }
    if (shownWritten.size() > shownRead.size()) Fail(*shownWritten[shownRead.size()], pair.depth + 1, "key lost");
    if (shownWritten.size() < shownRead.size()) Fail(*shownRead[shownWritten.size()], pair.depth + 1, "key appeared");
    for (std::size_t i = 0; i < shownWritten.size(); ++i) pending.push_back({shownWritten[i], shownRead[i], pair.depth + 1});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RegKey parsed;
  platform::posix::ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), parsed);
  const std::string written = platform::posix::FormatRegFile(parsed);

  RegKey reread;
  platform::posix::ParseRegFile(written, reread);
  Compare(parsed, reread);
  if (platform::posix::FormatRegFile(reread) != written) Fail(reread, 0, "second write-back differs from the first");
  return 0;
}
