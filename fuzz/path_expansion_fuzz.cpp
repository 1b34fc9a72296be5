// A policy path (UTF-8 input, up to its first NUL) through %VARIABLE% expansion and then the
// runtime's path split, as the file policy takes it. The expansion is checked against a
// straightforward reading of its rules; the split, with the module's buffer sizes and with
// sizes at the edge of each part, against the parts it should give, with guard units after
// every buffer that must survive every call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_configuration.h"
#include "config/path_variables.h"
#include "fuzz_machine.h"
#include "platform/crt.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace {

using platform::WCHAR;

constexpr std::size_t kMaxTokenChars = 1024;
constexpr std::size_t kGuardUnits = 8;
constexpr WCHAR kGuard = 0xFEFE;

struct Fixture {
  ovx::fuzzing::FuzzMachine machine{
      "[HKEY_LOCAL_MACHINE\\Software\\Quorvex\\QVAgent]\r\n"
      "\"Path\"=\"C:\\\\Program Files\\\\Agent\"\r\n"
      "\"XULPath\"=\"C:\\\\Program Files\\\\Agent\\\\xul%PersistPath%\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Halvorn\\Update Agent]\r\n"
      "\"Path\"=\"D:\\\\Update\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Quorvex\\QVAgent\\Config]\r\n\r\n",
      "\"SystemRoot\": \"C:\\\\Windows\", \"Empty\": \"\", \"Percent\": \"%SystemRoot%\", "
      "\"Long\": \"" + std::string(300, 'L') + "\""};
  WString agentPath, xulPath, patchAgentPath, persistPath;

  Fixture() {
    AgentConfiguration configuration;
    agentPath = configuration.GetAgentPath();
    xulPath = configuration.GetXULPath();
    patchAgentPath = configuration.GetPatchAgentPath();
    persistPath = configuration.GetPersistPath();
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

bool SameIgnoringAsciiCase(WStringView a, WStringView b) {
  auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// The rules, read plainly: pieces left to right; a "%" opens a token that the next "%" closes;
// the agent's names first, then the environment; unknown or over-long tokens stay as written.
WString ExpectedExpansion(const Fixture& f, WStringView text) {
  WString out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != u'%') {
      const std::size_t next = std::min(text.find(u'%', pos), text.size());
      out += text.substr(pos, next - pos);
      pos = next;
      continue;
    }
    const std::size_t close = text.find(u'%', pos + 1);
    if (close == WStringView::npos) {
      out += text.substr(pos);
      break;
    }
    const WStringView token = text.substr(pos, close + 1 - pos);
    const WStringView name = token.substr(1, token.size() - 2);
    pos = close + 1;
    if (token.size() > kMaxTokenChars) {
      out += token;
    } else if (SameIgnoringAsciiCase(name, u"__test__")) {
      out += u"test";
    } else if (SameIgnoringAsciiCase(name, u"QVXTAgentPath")) {
      out += f.agentPath;
    } else if (SameIgnoringAsciiCase(name, u"PatchAgentPath")) {
      out += f.patchAgentPath;
    } else if (SameIgnoringAsciiCase(name, u"PersistPath")) {
      out += f.persistPath;
    } else if (SameIgnoringAsciiCase(name, u"XULPath")) {
      out += f.xulPath;
    } else if (const WCHAR* value = platform::_wgetenv(WString(name).c_str())) {
      out += value;
    } else {
      out += token;
    }
  }
  return out;
}

[[noreturn]] void Fail(const char* what, WStringView text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, platform::ToUtf8(text).c_str());
  __builtin_trap();
}

// One buffer with guard units behind it; size 0 stands for no buffer at all.
struct Part {
  std::size_t size;
  std::vector<WCHAR> units;
  explicit Part(std::size_t n) : size(n), units(n + kGuardUnits, kGuard) {}
  WCHAR* Buffer() { return size == 0 ? nullptr : units.data(); }
  bool GuardsHold() const {
    return std::all_of(units.begin() + static_cast<std::ptrdiff_t>(size), units.end(),
                       [](WCHAR c) { return c == kGuard; });
  }
  // The text up to its terminator, which must lie inside the buffer.
  bool Text(WString& text) const {
    const auto end = std::find(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(size), u'\0');
    if (end == units.begin() + static_cast<std::ptrdiff_t>(size)) return false;
    text.assign(units.begin(), end);
    return true;
  }
};

struct Split {
  WString drive, dir, fname, ext;
};

// The parts as the runtime defines them: an optional "X:", the folder up to the last slash,
// then the name, whose extension starts at its last dot.
Split ExpectedSplit(WStringView path) {
  Split s;
  if (path.size() >= 2 && path[1] == u':') {
    s.drive = path.substr(0, 2);
    path.remove_prefix(2);
  }
  const std::size_t slash = path.find_last_of(u"\\/");
  const std::size_t nameStart = slash == WStringView::npos ? 0 : slash + 1;
  s.dir = path.substr(0, nameStart);
  const WStringView name = path.substr(nameStart);
  const std::size_t dot = name.rfind(u'.');
  s.fname = name.substr(0, dot == WStringView::npos ? name.size() : dot);
  s.ext = dot == WStringView::npos ? WStringView() : name.substr(dot);
  return s;
}

void CheckSplit(const WString& path, const Split& expected, std::size_t driveSize, std::size_t dirSize,
                std::size_t fnameSize, std::size_t extSize) {
  Part parts[4] = {Part(driveSize), Part(dirSize), Part(fnameSize), Part(extSize)};
  const platform::errno_t result =
      platform::_wsplitpath_s(path.c_str(), parts[0].Buffer(), driveSize, parts[1].Buffer(), dirSize,
                              parts[2].Buffer(), fnameSize, parts[3].Buffer(), extSize);
  for (const Part& part : parts) {
    if (!part.GuardsHold()) Fail("_wsplitpath_s wrote past a buffer", path);
  }
  const WString* wanted[4] = {&expected.drive, &expected.dir, &expected.fname, &expected.ext};
  bool fits = true;
  for (int i = 0; i < 4; ++i) fits = fits && (parts[i].size == 0 || wanted[i]->size() < parts[i].size);
  if (result == 0) {
    if (!fits) Fail("_wsplitpath_s succeeded although a part does not fit", path);
    for (int i = 0; i < 4; ++i) {
      WString text;
      if (parts[i].size == 0) continue;
      if (!parts[i].Text(text)) Fail("_wsplitpath_s left a part unterminated", path);
      if (text != *wanted[i]) Fail("_wsplitpath_s gave a wrong part", path);
    }
    return;
  }
  if (result != platform::ERANGE_CODE || fits) Fail("_wsplitpath_s failed on a path that fits", path);
  for (const Part& part : parts) {
    if (part.size > 0 && part.units[0] != u'\0') Fail("_wsplitpath_s left a part filled after failing", path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fixture = Shared();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bytes = bytes.substr(0, bytes.find('\0'));
  WString text = platform::FromUtf8(bytes);
  text.resize(std::min(text.size(), text.find(u'\0')));

  const WString expanded = ExpandPathVariables(text.c_str());
  if (expanded != ExpectedExpansion(fixture, text)) Fail("expansion differs from its rules", text);

  const Split expected = ExpectedSplit(expanded);
  // The module's own sizes (drive 32, folder 512, name 256, extension 32) ...
  CheckSplit(expanded, expected, 32, 512, 256, 32);
  // ... each part's exact fit and one unit short, the others roomy or not asked for.
  const std::size_t needs[4] = {expected.drive.size() + 1, expected.dir.size() + 1, expected.fname.size() + 1,
                                expected.ext.size() + 1};
  const std::size_t roomy = expanded.size() + 1;
  for (int i = 0; i < 4; ++i) {
    for (std::size_t edge : {needs[i], needs[i] - 1}) {
      std::size_t sizes[4] = {roomy, roomy, roomy, roomy};
      sizes[i] = edge;
      sizes[(i + 1) % 4] = 0;
      CheckSplit(expanded, expected, sizes[0], sizes[1], sizes[2], sizes[3]);
    }
  }
  return 0;
}
