#include "platform/text.h"

#include <boost/locale/encoding_utf.hpp>

namespace platform {

std::string ToUtf8(WStringView text) {
  return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size());
}

WString FromUtf8(std::string_view text) {
  return boost::locale::conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size());
}

}  // namespace platform
