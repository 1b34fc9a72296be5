// The emulated machine's registry in memory: a tree of keys and their values.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace platform::posix {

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

}  // namespace platform::posix
