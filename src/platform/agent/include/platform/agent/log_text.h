// How a line of the agent's logs holds a text that comes from outside (a policy, a peer, a
// file name): so that one message is always one line, and no text can forge a line of its own
// or reach the terminal of whoever reads the log.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <string>
#include <string_view>

namespace platform::agent {

// Whether a backslash in the text is doubled. The broker's log doubles it, so that its escapes
// read back unambiguously; the module's log keeps it, since the module's texts are full of
// Windows paths.
enum class Backslash { Doubled, AsItIs };

// Appends `text` (UTF-8) to `line` as one line can hold it: printable ASCII and well-formed
// UTF-8 stay as they are; control characters (C0, DEL, C1, U+2028, U+2029) and bytes that are
// not UTF-8 become escapes: \n, \r, \t, \xNN for the other ASCII ones and stray bytes, \u{NNNN}
// for the others.
void AppendLogText(std::string& line, std::string_view text, Backslash backslash);

// Whether AppendLogText would append the text unchanged (printable ASCII, no backslash to
// double): the common case, checked cheaply.
bool IsPlainLogText(std::string_view text, Backslash backslash);

}  // namespace platform::agent
