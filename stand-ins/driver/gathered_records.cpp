/*
 * Keeps a driver list's records by copying each text of a checked request into RecordTexts blocks
 * and storing views into them. Add hands a list request to the contract's walker, and AddWalked
 * undoes the whole request if the walker reports a fault. Records then turns the views into owned
 * records for the rest of the driver.
 */
#include "gathered_records.h"

namespace ovx::standin {

// An empty span returns an empty view and allocates nothing. A text that would overflow the
// current block starts the next one, reusing a kept block when there is one. For example, with
// 65000 units used, a 1000-unit text gives 66000 > 65536, so it goes at offset 0 of the next
// block.
WStringView RecordTexts::Keep(const std::uint8_t* request, ovxdriver::TextSpan span) {
  if (span.units == 0) return {};
  if (blocks_.empty()) blocks_.push_back(std::make_unique<char16_t[]>(kBlockUnits));
  if (used_ + span.units > kBlockUnits) {
    ++block_;
    used_ = 0;
    if (block_ == blocks_.size()) blocks_.push_back(std::make_unique<char16_t[]>(kBlockUnits));
  }
  char16_t* text = blocks_[block_].get() + used_;
  ovxdriver::CopyText(request, span, text);
  used_ += span.units;
  return {text, span.units};
}

template <typename View>
template <typename Walk, typename MakeView>
ovxdriver::ParsedRequest GatheredRecords<View>::AddWalked(const std::uint8_t* request, std::size_t size, Walk walk,
                                                     MakeView view) {
  const std::size_t before = views_.size();
  const RecordTexts::Mark mark = texts_.Position();
  ovxdriver::ParsedRequest result = walk(request, size, [&](const auto& spans) { views_.push_back(view(spans)); });
  // A faulty request loses the views and text room it took, but the blocks stay allocated for
  // reuse.
  if (!result) {
    views_.resize(before);
    texts_.Rewind(mark);
  }
  return result;
}

template <>
ovxdriver::ParsedRequest GatheredRecords<FileRecordView>::Add(const std::uint8_t* request, std::size_t size) {
  return AddWalked(request, size, ovxdriver::WalkFileRequest, [&](const ovxdriver::FileRecordSpans& spans) {
    return FileRecordView{spans.flags, texts_.Keep(request, spans.fileName)};
  });
}

template <>
ovxdriver::ParsedRequest GatheredRecords<RegistryRecordView>::Add(const std::uint8_t* request, std::size_t size) {
  return AddWalked(request, size, ovxdriver::WalkRegistryRequest, [&](const ovxdriver::RegistryRecordSpans& spans) {
    return RegistryRecordView{texts_.Keep(request, spans.keyName), texts_.Keep(request, spans.reserved1),
                              texts_.Keep(request, spans.valueName), texts_.Keep(request, spans.reserved2)};
  });
}

// Copies each text into its own string, so the result outlives a later clear, rewind or swap of
// the blocks.
std::vector<ovxdriver::FileRecord> Records(const GatheredRecords<FileRecordView>& records) {
  std::vector<ovxdriver::FileRecord> out;
  out.reserve(records.size());
  for (const FileRecordView& view : records) out.push_back({view.flags, WString(view.fileName)});
  return out;
}

std::vector<ovxdriver::RegistryRecord> Records(const GatheredRecords<RegistryRecordView>& records) {
  std::vector<ovxdriver::RegistryRecord> out;
  out.reserve(records.size());
  for (const RegistryRecordView& view : records) {
    out.push_back({WString(view.keyName), WString(view.reserved1), WString(view.valueName), WString(view.reserved2)});
  }
  return out;
}

}  // namespace ovx::standin
