// The text-archive form of EventData, for Boost.Serialization's text_oarchive and
// text_iarchive. The form is shared with the broker library's side, so it is fixed:
//
//   Source Type CodeA CodeB Sender TextA TextB PayloadLength [payload block] Value Subject
//   entry-count { Number First Second }...
//
// Wide strings are written as their length in UTF-16 code units, one space, then the code
// units as raw little-endian byte pairs, on every platform (Boost's own wide-string token
// writes wchar_t units, which are 4 bytes on Linux). The payload is the archive's own
// Base64 block, present only when PayloadLength is above 0. Entries carry no class
// information. Only the text archives are supported.
//
// Loading is safe on untrusted input: a length read from the archive never makes the
// loader allocate more than the input actually holds, and malformed input ends in
// boost::archive::archive_exception.
#pragma once
#include <boost/serialization/export.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/version.hpp>

#include "framework/event_data.h"

namespace boost::archive {
class text_oarchive;
class text_iarchive;
}  // namespace boost::archive

namespace boost::serialization {

void save(boost::archive::text_oarchive& archive, const EventData& record, unsigned int version);
// Replaces the record's content. A load that throws leaves the fields read so far; the
// payload is attached only once it is complete, so PayloadLength never counts bytes that
// are not there.
void load(boost::archive::text_iarchive& archive, EventData& record, unsigned int version);

template <class Archive>
void serialize(Archive& archive, EventData& record, const unsigned int version) {
  split_free(archive, record, version);
}

}  // namespace boost::serialization

BOOST_CLASS_VERSION(EventData, 0)
BOOST_CLASS_EXPORT_KEY2(EventData, "EventData")

// True once the record is registered with the serialization library under "EventData",
// which lets it be saved and loaded through a pointer. A library that links the framework
// statically calls this so that the registration is linked in with it (the linker only
// takes an object file from a static library when something names it).
bool EventArchiveRegistered();
