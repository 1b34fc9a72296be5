// The records of one of the driver's lists, as the driver stand-in holds them between requests:
// their texts copied one after another into blocks, each record a few views into them.
//
// A list holds its committed set while it gathers the next, so two sets of a policy's size live
// at once. A set that is emptied keeps its blocks and its room for views, and the commit swaps
// the two: from the third policy of a size on, gathering takes no new memory. A string per text
// would cost an allocation per text, and new pages for every text and every doubling of the
// records whenever a list is larger than any before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "driver/driver_contract.h"
#include "platform/types.h"

namespace ovx::standin {

struct FileRecordView {
  std::uint32_t flags = 0;
  WStringView fileName;
  bool operator==(const FileRecordView&) const = default;
};

struct RegistryRecordView {
  WStringView keyName;
  WStringView reserved1;
  WStringView valueName;
  WStringView reserved2;
  bool operator==(const RegistryRecordView&) const = default;
};

// Texts copied into blocks that are kept when emptied. A text never spans two blocks, so its
// view stays valid until the texts are emptied or rewound past it; moving the blocks (a swap)
// does not move the texts.
class RecordTexts {
 public:
  struct Mark {
    std::size_t block = 0;
    std::size_t used = 0;
  };

  WStringView Keep(const std::uint8_t* request, ovxdriver::TextSpan span);
  Mark Position() const { return {block_, used_}; }
  void Rewind(Mark mark) {
    block_ = mark.block;
    used_ = mark.used;
  }
  void Clear() { Rewind({}); }
  void swap(RecordTexts& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(block_, other.block_);
    std::swap(used_, other.used_);
  }

 private:
  // 128 KiB; a text is at most a record's 4088 bytes.
  static constexpr std::size_t kBlockUnits = 64 * 1024;
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  std::size_t block_ = 0;  // the block being filled
  std::size_t used_ = 0;   // units used in it
};

// View is FileRecordView or RegistryRecordView.
template <typename View>
class GatheredRecords {
 public:
  // Checks a list request (ovxdriver::ParseFileRequest and ParseRegistryRequest say what) and
  // keeps its records after those gathered; a faulty request keeps none. The outcome carries
  // no records.
  ovxdriver::ParsedRequest Add(const std::uint8_t* request, std::size_t size);

  std::size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  const View& operator[](std::size_t index) const { return views_[index]; }
  auto begin() const { return views_.begin(); }
  auto end() const { return views_.end(); }

  // Empties the set; its memory stays for the next one.
  void clear() {
    views_.clear();
    texts_.Clear();
  }
  void swap(GatheredRecords& other) noexcept {
    texts_.swap(other.texts_);
    views_.swap(other.views_);
  }
  bool operator==(const GatheredRecords& other) const { return views_ == other.views_; }

 private:
  // Keeps the records that `walk` checks and hands on, each made a view by `view`; a fault takes
  // back what this request kept.
  template <typename Walk, typename MakeView>
  ovxdriver::ParsedRequest AddWalked(const std::uint8_t* request, std::size_t size, Walk walk, MakeView view);

  RecordTexts texts_;
  std::vector<View> views_;
};

// The records as the rest of the driver's code and its tests take them.
std::vector<ovxdriver::FileRecord> Records(const GatheredRecords<FileRecordView>& records);
std::vector<ovxdriver::RegistryRecord> Records(const GatheredRecords<RegistryRecordView>& records);

}  // namespace ovx::standin
