/*
 * Holds one key of the emulated registry: its subkeys, owned in insertion order, and its values,
 * each also reached through a map keyed by the case-folded name. The hash and equality below fold
 * or ignore case, so a lookup in any casing finds the entry. Child and SetValue create on a miss,
 * and removals keep each container and its map in step.
 */
#include "platform/posix/reg_key.h"

#include <algorithm>

#include "platform/posix/machine.h"

namespace platform::posix {
namespace {

// Map keys are stored folded, so names that differ only in case share one entry, while lookups can
// still pass the name as given.
WString Folded(WStringView name) {
  WString result(name);
  for (char16_t& c : result) c = FoldCase(c);
  return result;
}

}  // namespace

RegKey::~RegKey() {
  // Children are taken apart here, not by each other's destructors, so that a deep tree does
  // not take one call frame per level.
  std::vector<std::unique_ptr<RegKey>> pending = std::move(children_);
  while (!pending.empty()) {
    std::unique_ptr<RegKey> key = std::move(pending.back());
    pending.pop_back();
    for (auto& child : key->children_) pending.push_back(std::move(child));
    key->children_.clear();
  }
}

std::size_t FoldedNameHash::operator()(WStringView name) const noexcept {
  // FNV-1a over the folded units.
  std::size_t hash = 14695981039346656037ull;
  for (char16_t c : name) {
    hash = (hash ^ FoldCase(c)) * 1099511628211ull;
  }
  return hash;
}

bool FoldedNameEqual::operator()(WStringView a, WStringView b) const noexcept { return EqualsIgnoreCase(a, b); }

RegKey* RegKey::FindChild(WStringView name) {
  auto found = childIndex_.find(name);
  return found == childIndex_.end() ? nullptr : found->second;
}

const RegKey* RegKey::FindChild(WStringView name) const { return const_cast<RegKey*>(this)->FindChild(name); }

RegKey& RegKey::Child(WStringView name) {
  auto found = childIndex_.find(name);
  if (found != childIndex_.end()) return *found->second;
  children_.push_back(std::make_unique<RegKey>(WString(name)));
  // The stored pointer stays valid after later push_backs because each node has its own heap
  // allocation and only the unique_ptr moves.
  childIndex_.emplace(Folded(name), children_.back().get());
  return *children_.back();
}

bool RegKey::RemoveChild(WStringView name) {
  auto found = childIndex_.find(name);
  if (found == childIndex_.end()) return false;
  RegKey* child = found->second;
  childIndex_.erase(found);
  // The map holds only raw pointers, so the owner is found by address, and erasing it destroys the
  // child's whole subtree.
  children_.erase(std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; }));
  return true;
}

const RegValue* RegKey::FindValue(WStringView name) const {
  auto found = valueIndex_.find(name);
  return found == valueIndex_.end() ? nullptr : &values_[found->second];
}

bool RegKey::SetValue(WStringView name, DWORD type, std::span<const BYTE> data) {
  auto found = valueIndex_.find(name);
  if (found != valueIndex_.end()) {
    RegValue& value = values_[found->second];
    // When the type and bytes are unchanged, nothing is written, and false tells the caller there
    // is no change to record.
    if (value.type == type && std::equal(value.data.begin(), value.data.end(), data.begin(), data.end())) return false;
    value.type = type;
    value.data.assign(data.begin(), data.end());
    return true;
  }
  values_.push_back(RegValue{WString(name), type, std::vector<BYTE>(data.begin(), data.end())});
  valueIndex_.emplace(Folded(name), values_.size() - 1);
  return true;
}

bool RegKey::DeleteValue(WStringView name) {
  auto found = valueIndex_.find(name);
  if (found == valueIndex_.end()) return false;
  std::size_t index = found->second;
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
  valueIndex_.erase(found);
  // Positions above the removed one shift down by one: deleting index 1 of three values turns the
  // stored 2 into 1.
  for (auto& [key, position] : valueIndex_) {
    if (position > index) --position;
  }
  return true;
}

}  // namespace platform::posix
