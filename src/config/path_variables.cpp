#include "config/path_variables.h"

#include <algorithm>
#include <cstddef>

#include "config/agent_configuration.h"
#include "platform/environment.h"

namespace {

using platform::WCHAR;

// A name is copied into a buffer of this many characters before it is looked up, so a token
// (name and both percent signs) longer than this is left as written.
constexpr std::size_t kNameBufferChars = 1024;
constexpr std::size_t kMaxTokenChars = 1024;

// _wcsicmp under the classic locale: only ASCII letters fold.
bool SameNameIgnoringCase(WStringView a, WStringView b) {
  auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// The agent's own variables, tested in this order before the environment. False for other names.
bool AppendAgentValue(AgentConfiguration& configuration, WStringView name, WString& output) {
  if (SameNameIgnoringCase(name, u"__test__")) {
    output += u"test";
  } else if (SameNameIgnoringCase(name, u"QVXTAgentPath")) {
    output += configuration.GetAgentPath();
  } else if (SameNameIgnoringCase(name, u"PatchAgentPath")) {
    output += configuration.GetPatchAgentPath();
  } else if (SameNameIgnoringCase(name, u"PersistPath")) {
    output += configuration.GetPersistPath();
  } else if (SameNameIgnoringCase(name, u"XULPath")) {
    output += configuration.GetXULPath();
  } else {
    return false;
  }
  return true;
}

}  // namespace

WString ExpandPathVariables(const char16_t* text) {
  // A fresh load per call: the agent's folders and install paths may have changed since the last policy.
  AgentConfiguration configuration;
  WString output;
  if (text == nullptr) return output;

  const char16_t* current = text;
  while (*current != u'\0') {
    const char16_t* start = current;
    const bool opened = *current == u'%';
    if (opened) ++current;
    while (*current != u'\0' && *current != u'%') ++current;

    if (!opened || *current != u'%') {
      // Plain text, or a "%" without a partner before the end.
      output.append(start, current);
      continue;
    }
    ++current;  // the closing "%" belongs to this token and cannot open the next one
    const WStringView token(start, static_cast<std::size_t>(current - start));
    if (token.size() > kMaxTokenChars) {
      output += token;
      continue;
    }
    const WStringView name = token.substr(1, token.size() - 2);
    if (AppendAgentValue(configuration, name, output)) continue;

    WCHAR nameBuffer[kNameBufferChars];
    std::copy(name.begin(), name.end(), nameBuffer);
    nameBuffer[name.size()] = u'\0';
    // Values go in as they are; a "%" inside one is not expanded again.
    if (const WCHAR* value = platform::_wgetenv(nameBuffer)) {
      output += value;
    } else {
      output += token;
    }
  }
  return output;
}
