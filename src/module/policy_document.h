// Reading a policy document from an event record: shared by the file and the registry policy.
#pragma once
#include <pugixml.hpp>

#include "framework/event_data.h"
#include "logging/logger.h"
#include "platform/types.h"

namespace policy {

enum class LoadResult {
  Empty,      // no record or no payload: the policy protects nothing
  Loaded,     // the document is ready to walk
  Malformed,  // the payload is not a well-formed document; already logged
};

// Loads exactly PayloadLength bytes with the default options and automatic encoding detection.
// Text that the parser would not carry faithfully (a UTF-16 surrogate without its partner, a
// UTF-32 unit or a character reference that names no character, &#0; among them) is read as
// U+FFFD where it stands, in every encoding, as ill-formed UTF-8 is.
// A document that does not load is logged at the error level with the parser's description and
// offset, under the name of the calling operation.
LoadResult LoadDocument(const EventData* record, pugi::xml_document& document, CLogger& logger,
                        const char16_t* operation);

// Element names ignore case: same length and every UTF-16 unit equal once upper-cased through
// the global locale's classification. The name is converted as Text converts.
bool NameEquals(const pugi::char_t* name, WStringView expected);

// An attribute's value as UTF-16, converted from UTF-8 as the system does (MultiByteToWideChar):
// each ill-formed sequence becomes one U+FFFD.
WString Text(const pugi::xml_attribute& attribute);
// The same text written over `text`, whose memory is used again: for a caller that reads many
// attributes one after another.
void TextInto(const pugi::xml_attribute& attribute, WString& text);

}  // namespace policy
