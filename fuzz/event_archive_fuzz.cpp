// Arbitrary bytes as an EventData text archive. The load may refuse them with the archive
// exception, never crash nor allocate more than the input can fill (run with
// -malloc_limit_mb=64). It reads the same from a stream that can seek and from one that
// cannot (the two take different paths to the payload), leaves a payload either complete or
// absent, and a record it accepts survives a second save and load unchanged.
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "framework/event_archive.h"

namespace {

// Boost reads its signature's claimed length before anything of the record; inputs that
// break it test the library's header, not this form, so they are left out.
constexpr char kSignature[] = "22 serialization::archive ";

class ForwardOnlyBuffer : public std::streambuf {
 public:
  explicit ForwardOnlyBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 private:
  std::string text_;
};

bool Load(std::istream& in, EventData& record) {
  try {
    boost::archive::text_iarchive archive(in);
    archive >> record;
    return true;
  } catch (const boost::archive::archive_exception&) {
    return false;
  }
}

bool Same(const EventData& a, const EventData& b) {
  if (a.Source != b.Source || a.Type != b.Type || a.CodeA != b.CodeA || a.Sender != b.Sender || a.CodeB != b.CodeB ||
      a.TextA != b.TextA || a.TextB != b.TextB || a.PayloadLength != b.PayloadLength || a.Value != b.Value ||
      a.Subject != b.Subject || a.Entries.size() != b.Entries.size()) {
    return false;
  }
  if (a.PayloadLength > 0 && std::memcmp(a.Payload, b.Payload, a.PayloadLength) != 0) return false;
  auto e = b.Entries.begin();
  for (const EventEntry& entry : a.Entries) {
    if (entry.Number != e->Number || entry.First != e->First || entry.Second != e->Second) return false;
    ++e;
  }
  return true;
}

void CheckPayload(const EventData& record) {
  if ((record.PayloadLength == 0) != (record.Payload == nullptr)) __builtin_trap();
  volatile std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < record.PayloadLength; ++i) sum = sum + record.Payload[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.compare(0, sizeof kSignature - 1, kSignature) != 0) return 0;

  EventData seekable;
  std::istringstream seekableIn(text);
  const bool seekableLoaded = Load(seekableIn, seekable);
  CheckPayload(seekable);

  EventData forwardOnly;
  ForwardOnlyBuffer buffer(text);
  std::istream forwardOnlyIn(&buffer);
  const bool forwardOnlyLoaded = Load(forwardOnlyIn, forwardOnly);
  CheckPayload(forwardOnly);

  if (seekableLoaded != forwardOnlyLoaded) __builtin_trap();
  if (!seekableLoaded) return 0;
  if (!Same(seekable, forwardOnly)) __builtin_trap();

  std::stringstream again;
  {
    boost::archive::text_oarchive archive(again);
    archive << static_cast<const EventData&>(seekable);
  }
  EventData reloaded;
  if (!Load(again, reloaded) || !Same(reloaded, seekable)) __builtin_trap();
  return 0;
}
