/*
 * Holds registry entries compactly, and every entry is stored through Add. Each entry gets a Slot
 * in fixed blocks of kSlotsPerBlock. Its texts are copied, each followed by a zero, into shared
 * text blocks by Keep. Reserved texts go into a deque only when one of them is not empty. Slot
 * blocks, text blocks and deque elements never move once made, so a Slot's pointers stay valid
 * while entries are added. At rebuilds a view from a Slot.
 */
#include "module/targets.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Every empty text points here instead of taking room in a block, so its view is still
// zero-terminated.
constexpr char16_t kEmpty[] = u"";

std::uint32_t Length32(WStringView text) {
  // Slot keeps lengths in 32 bits; a longer text is refused rather than cut short.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("registry entry text");
  return static_cast<std::uint32_t>(text.size());
}

}  // namespace

RegistryEntryList::RegistryEntryList(std::initializer_list<RegistryEntry> entries) {
  for (const RegistryEntry& entry : entries) push_back(entry);
}

RegistryEntryList::RegistryEntryList(const RegistryEntryList& other) {
  for (const RegistryEntryView entry : other) {
    // Entries without reserved texts go through Append on the views directly, skipping the
    // conversion to four WStrings that push_back needs.
    if (entry.Reserved1.empty() && entry.Reserved2.empty()) {
      Append(entry.KeyName, entry.ValueName);
    } else {
      push_back(entry);
    }
  }
}

RegistryEntryList& RegistryEntryList::operator=(const RegistryEntryList& other) {
  if (this != &other) {
    // Copy first, then move: if copying throws, *this keeps what it held.
    RegistryEntryList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

RegistryEntryList::RegistryEntryList(RegistryEntryList&& other) noexcept
    : slotBlocks_(std::move(other.slotBlocks_)),
      textBlocks_(std::move(other.textBlocks_)),
      textFree_(std::exchange(other.textFree_, nullptr)),
      textLeft_(std::exchange(other.textLeft_, 0)),
      reserved_(std::move(other.reserved_)),
      size_(std::exchange(other.size_, 0)) {
  // Leaves the source empty and usable whatever the moved-from containers hold.
  other.clear();
}

RegistryEntryList& RegistryEntryList::operator=(RegistryEntryList&& other) noexcept {
  if (this != &other) {
    slotBlocks_ = std::move(other.slotBlocks_);
    textBlocks_ = std::move(other.textBlocks_);
    textFree_ = std::exchange(other.textFree_, nullptr);
    textLeft_ = std::exchange(other.textLeft_, 0);
    reserved_ = std::move(other.reserved_);
    size_ = std::exchange(other.size_, 0);
    other.clear();
  }
  return *this;
}

RegistryEntryList::~RegistryEntryList() = default;

void RegistryEntryList::push_back(const RegistryEntry& entry) {
  const Reserved* reserved = nullptr;
  if (!entry.Reserved1.empty() || !entry.Reserved2.empty()) {
    // emplace_back at a deque's end keeps earlier elements where they are, so earlier slots'
    // pointers stay valid.
    reserved = &reserved_.emplace_back(Reserved{entry.Reserved1, entry.Reserved2});
  }
  Add(entry.KeyName, entry.ValueName, reserved);
}

void RegistryEntryList::Append(WStringView keyName, WStringView valueName) { Add(keyName, valueName, nullptr); }

void RegistryEntryList::Add(WStringView keyName, WStringView valueName, const Reserved* reserved) {
  const std::uint32_t keyLength = Length32(keyName);
  const std::uint32_t valueLength = Length32(valueName);
  // All blocks full: with size_ 1024 and one block, a second block is made before slot 1024 is
  // written.
  if (size_ == slotBlocks_.size() * kSlotsPerBlock) slotBlocks_.push_back(std::make_unique_for_overwrite<Slot[]>(kSlotsPerBlock));
  // The entries of one key come one after another: they share the first one's copy of its path.
  const char16_t* key = nullptr;
  if (size_ > 0) {
    // Only the entry just before is compared, so keys A, B, A store A's text twice.
    const Slot& last = slotBlocks_[(size_ - 1) / kSlotsPerBlock][(size_ - 1) % kSlotsPerBlock];
    // Compared as bytes: equality is all that is asked, and this is done for every value.
    if (last.keyLength == keyLength &&
        (keyLength == 0 || std::memcmp(last.key, keyName.data(), keyLength * sizeof(char16_t)) == 0)) {
      key = last.key;
    }
  }
  if (key == nullptr) key = Keep(keyName);
  const char16_t* value = Keep(valueName);
  // Example: size_ 1500 writes block 1, slot 476.
  slotBlocks_[size_ / kSlotsPerBlock][size_ % kSlotsPerBlock] = Slot{key, value, keyLength, valueLength, reserved};
  ++size_;
}

// A copy of the text followed by a zero, in the current text block, or in a block of its own when
// it is larger than a block.
const char16_t* RegistryEntryList::Keep(WStringView text) {
  if (text.empty()) return kEmpty;
  const std::size_t needed = text.size() + 1;
  char16_t* at = nullptr;
  // Example: 20000 characters need 20001, more than a block, so they get an exactly sized block;
  // textFree_ is left alone, so the ordinary block keeps filling.
  if (needed > kTextBlockCharacters) {
    textBlocks_.push_back(std::make_unique_for_overwrite<char16_t[]>(needed));
    at = textBlocks_.back().get();
  } else {
    // The rest of the old block is left unused.
    if (needed > textLeft_) {
      textBlocks_.push_back(std::make_unique_for_overwrite<char16_t[]>(kTextBlockCharacters));
      textFree_ = textBlocks_.back().get();
      textLeft_ = kTextBlockCharacters;
    }
    at = textFree_;
    textFree_ += needed;
    textLeft_ -= needed;
  }
  std::copy(text.begin(), text.end(), at);
  at[text.size()] = u'\0';
  return at;
}

RegistryEntryView RegistryEntryList::At(std::size_t index) const {
  // index must be below size(); nothing here checks it.
  const Slot& slot = slotBlocks_[index / kSlotsPerBlock][index % kSlotsPerBlock];
  RegistryEntryView view{WStringView(slot.key, slot.keyLength), WStringView(kEmpty, 0), WStringView(kEmpty, 0),
                         WStringView(slot.value, slot.valueLength)};
  if (slot.reserved != nullptr) {
    view.Reserved1 = slot.reserved->one;
    view.Reserved2 = slot.reserved->two;
  }
  return view;
}

void RegistryEntryList::clear() {
  slotBlocks_.clear();
  // shrink_to_fit also frees the vectors' own arrays, which clear alone keeps.
  slotBlocks_.shrink_to_fit();
  textBlocks_.clear();
  textBlocks_.shrink_to_fit();
  textFree_ = nullptr;
  textLeft_ = 0;
  reserved_.clear();
  size_ = 0;
}
