// The file form of the emulated machine's registry: the text that Windows' registry editor
// exports ("Windows Registry Editor Version 5.00"). Layout and rules: docs/machine-folder.md.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/reg_key.h"
#include "platform/types.h"

namespace platform::posix {

// Windows' limit on the depth of a key below its root; deeper sections are not read.
inline constexpr std::size_t kMaxKeyDepth = 512;

// Text of a .reg file: UTF-16LE (with or without its byte order mark), UTF-8 (with or
// without one), or ANSI (code page 1252) for a file in the older REGEDIT4 form. A byte of a
// UTF-8 file that is not UTF-8 becomes the unit U+DC00 + byte, so that no byte is dropped.
WString DecodeRegText(std::string_view bytes);

// A text as a report may quote it: each surrogate without its partner (a byte that was not
// UTF-8, see DecodeRegText) shown as U+FFFD, which UTF-8 can carry.
WString ShownText(WStringView text);

// A line of the file that did not parse.
struct RegFileDamage {
  std::size_t line = 0;  // from 1; the first line of a value continued over several
  WString reason;
  WString text;  // that line as written
};

// Reads a whole .reg file into `root`, whose children are the hives (HKEY_LOCAL_MACHINE, ...).
// Lines that do not parse (a line of a UTF-8 file holding bytes that are not UTF-8 among them)
// are skipped, as the registry editor skips them, but kept in root.keptLines for writing back,
// and listed in `damaged` when given.
void ParseRegFile(std::string_view bytes, RegKey& root, std::vector<RegFileDamage>* damaged = nullptr);

// The file form of `root`: UTF-16LE with a byte order mark and CRLF line ends, as the
// registry editor writes it, in a form that reads back byte for byte; the kept lines that did
// not parse come first, unchanged. A line break in a name or text is written as \n or \r.
std::string FormatRegFile(const RegKey& root);

}  // namespace platform::posix
