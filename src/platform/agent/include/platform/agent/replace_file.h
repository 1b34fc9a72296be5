// Small files of the agent's that are replaced whole (the current policies): a reader, a
// program or a person, finds the old contents or the new, never a part, and nothing is written
// through a link planted at the file's place or beside it.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::agent {

// Writes `contents` to a new owner-only file beside `path` ("<path>.new"; whatever is found
// left there, a link included, is removed, never followed) and moves it onto `path` in one
// step. False with the reason when that could not be done; `path` then holds what it held.
bool ReplaceWholeFile(const std::filesystem::path& path, std::string_view contents, std::string& reason);

}  // namespace platform::agent
