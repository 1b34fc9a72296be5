// A library that archives records on its own side of a library boundary, as the broker library
// and the module library do with the records they hand each other by address. It links the
// framework, and with it the serialization library's registries, on its own.
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <boost/serialization/base_object.hpp>

#include <cstring>
#include <sstream>
#include <string>

#include "framework/event_archive.h"
#include "platform/export.h"

namespace {
// A record type known only inside this library, sent through a pointer to the base.
class PeerRecord : public EventData {
 public:
  std::int32_t Mark = 0;

  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& boost::serialization::base_object<EventData>(*this);
    archive& Mark;
  }
};
}  // namespace

BOOST_CLASS_EXPORT_GUID(PeerRecord, "PeerRecord")

// Saves the record through a pointer to it. Returns the text's length; the text is copied only
// when it fits in `capacity` bytes.
extern "C" OVX_EXPORT std::size_t OvxArchivePeerSave(const EventData* record, char* text, std::size_t capacity) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << record;
  }
  const std::string saved = out.str();
  if (saved.size() <= capacity) std::memcpy(text, saved.data(), saved.size());
  return saved.size();
}

// Loads a record saved through a pointer: a new record of this library, for the caller to
// delete through its virtual destructor. Null when the text is no record this library knows.
extern "C" OVX_EXPORT EventData* OvxArchivePeerLoad(const char* text, std::size_t length) {
  try {
    std::istringstream in(std::string(text, length));
    boost::archive::text_iarchive archive(in);
    EventData* record = nullptr;
    archive >> record;
    return record;
  } catch (const boost::archive::archive_exception&) {
    return nullptr;
  }
}

// Round-trips this library's own derived record through a pointer to the base. The mark read
// back, or -1 when the record did not come back as its own type.
extern "C" OVX_EXPORT std::int32_t OvxArchivePeerDerivedRoundTrip(std::int32_t mark) {
  PeerRecord record;
  record.Mark = mark;
  record.Source = u"OVX.Peer";
  const EventData* saved = &record;
  std::ostringstream out;
  try {
    {
      boost::archive::text_oarchive archive(out);
      archive << saved;
    }
    std::istringstream in(out.str());
    boost::archive::text_iarchive archive(in);
    EventData* loaded = nullptr;
    archive >> loaded;
    const auto* peer = dynamic_cast<const PeerRecord*>(loaded);
    const std::int32_t result = peer != nullptr && peer->Source == u"OVX.Peer" ? peer->Mark : -1;
    delete loaded;
    return result;
  } catch (const boost::archive::archive_exception&) {
    return -1;
  }
}
