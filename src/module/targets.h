// What the module protects between parsing a policy and committing it to the driver.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/types.h"

struct FileEntry {
  static constexpr std::uint32_t kDefaultFlags = 16;
  std::uint32_t Flags = kDefaultFlags;
  WString FileName;  // device form: \Device\HarddiskVolume2\...
};

struct RegistryEntry {
  WString KeyName;  // kernel form: \Registry\Machine\...
  WString Reserved1;
  WString Reserved2;
  WString ValueName;  // empty: the whole key
};

// Deques rather than linked lists: the same order and operations, without a heap node and two
// links per entry, which at 100,000 entries is several megabytes.
using FileEntryList = std::deque<FileEntry>;

// One entry of a RegistryEntryList as the list holds it: views of the list's own text, each
// followed by a zero (so that data() can be logged as it is). Valid until the list changes.
struct RegistryEntryView {
  WStringView KeyName;
  WStringView Reserved1;
  WStringView Reserved2;
  WStringView ValueName;

  operator RegistryEntry() const {  // NOLINT(google-explicit-constructor): reads like the entry it is
    return {WString(KeyName), WString(Reserved1), WString(Reserved2), WString(ValueName)};
  }
};

// The registry targets in insertion order, duplicates kept. A policy names each key once for
// all its values, so the entries of one key share one copy of its path; texts are packed into
// large blocks instead of four strings per entry. At 100,000 entries that is a fraction of the
// memory, and filling the list makes a few hundred allocations instead of hundreds of
// thousands. Iterating yields RegistryEntryView, which converts to RegistryEntry.
class RegistryEntryList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RegistryEntryView;
    using difference_type = std::ptrdiff_t;
    using reference = RegistryEntryView;
    struct pointer {
      RegistryEntryView view;
      const RegistryEntryView* operator->() const { return &view; }
    };

    const_iterator() = default;
    RegistryEntryView operator*() const { return list_->At(index_); }
    pointer operator->() const { return {list_->At(index_)}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class RegistryEntryList;
    const_iterator(const RegistryEntryList* list, std::size_t index) : list_(list), index_(index) {}
    const RegistryEntryList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = RegistryEntryView;
  using size_type = std::size_t;

  RegistryEntryList() = default;
  RegistryEntryList(std::initializer_list<RegistryEntry> entries);
  RegistryEntryList(const RegistryEntryList& other);
  RegistryEntryList& operator=(const RegistryEntryList& other);
  RegistryEntryList(RegistryEntryList&& other) noexcept;
  RegistryEntryList& operator=(RegistryEntryList&& other) noexcept;
  ~RegistryEntryList();

  void push_back(const RegistryEntry& entry);
  // An entry with no reserved texts: a value of the key, or the whole key when valueName is
  // empty.
  void Append(WStringView keyName, WStringView valueName);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Gives all memory back.
  void clear();

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  struct Reserved {
    WString one;
    WString two;
  };
  struct Slot {
    const char16_t* key;
    const char16_t* value;
    std::uint32_t keyLength;
    std::uint32_t valueLength;
    const Reserved* reserved;  // null: both empty, as in every entry the module makes
  };
  static constexpr std::size_t kSlotsPerBlock = 1024;
  static constexpr std::size_t kTextBlockCharacters = 16384;

  void Add(WStringView keyName, WStringView valueName, const Reserved* reserved);
  const char16_t* Keep(WStringView text);
  RegistryEntryView At(std::size_t index) const;

  std::vector<std::unique_ptr<Slot[]>> slotBlocks_;
  std::vector<std::unique_ptr<char16_t[]>> textBlocks_;
  char16_t* textFree_ = nullptr;  // room left in the last ordinary text block
  std::size_t textLeft_ = 0;
  std::deque<Reserved> reserved_;
  std::size_t size_ = 0;
};
