// The emulated machine's registry in memory, and its file form: the text that Windows' registry
// editor exports ("Windows Registry Editor Version 5.00"). Layout and rules: docs/machine-folder.md.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace platform::posix {

// Windows' limit on the depth of a key below its root; deeper sections are not read.
inline constexpr std::size_t kMaxKeyDepth = 512;

struct RegValue {
  WString name;  // empty: the key's default value, "@" in the file
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Hashing and comparison of names without regard to case, usable with the name as given, so
// that a look-up needs no folded copy of it.
struct FoldedNameHash {
  using is_transparent = void;
  std::size_t operator()(WStringView name) const noexcept;
};
struct FoldedNameEqual {
  using is_transparent = void;
  bool operator()(WStringView a, WStringView b) const noexcept;
};

// One key. Names of subkeys and values compare without regard to case and keep the case in
// which they were first written.
class RegKey {
 public:
  explicit RegKey(WString name = {}) : name_(std::move(name)) {}
  ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  const WString& Name() const { return name_; }

  RegKey* FindChild(WStringView name);
  const RegKey* FindChild(WStringView name) const;
  // The subkey of that name, added when missing.
  RegKey& Child(WStringView name);
  bool RemoveChild(WStringView name);
  const std::vector<std::unique_ptr<RegKey>>& Children() const { return children_; }

  const RegValue* FindValue(WStringView name) const;
  // Both return true only when the key changed: storing the same type and bytes again, or
  // deleting a value that is not there, is no change.
  bool SetValue(WStringView name, DWORD type, std::span<const BYTE> data);
  bool DeleteValue(WStringView name);
  const std::vector<RegValue>& Values() const { return values_; }

  // Named by a section of its own in the file. A key that is only the parent of others has
  // none, the parent being implied by its children's sections.
  bool listed = false;

  // On the root only: the lines of the file that did not parse, each item (one line, or the
  // lines of one continued value joined by CRLF) as written, so that writing back keeps them.
  std::vector<WString> keptLines;

 private:
  WString name_;
  std::vector<std::unique_ptr<RegKey>> children_;
  std::unordered_map<WString, RegKey*, FoldedNameHash, FoldedNameEqual> childIndex_;  // by case-folded name
  std::vector<RegValue> values_;
  std::unordered_map<WString, std::size_t, FoldedNameHash, FoldedNameEqual> valueIndex_;  // by case-folded name
};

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
