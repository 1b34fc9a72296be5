#include "platform/crt.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "../common/split_path_outputs.h"
#include "windows_api.h"

namespace platform {

// The runtime splits the path; its argument checks are made here first. A call the runtime
// finds invalid goes to its invalid-parameter handler, which may end the process, so it only
// ever sees a valid path and buffers large enough for every part, and the caller's sizes are
// checked when the parts are copied out.
errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, std::size_t driveSize, WCHAR* dir, std::size_t dirSize,
                      WCHAR* fname, std::size_t fnameSize, WCHAR* ext, std::size_t extSize) {
  const splitpath::Outputs outputs(drive, driveSize, dir, dirSize, fname, fnameSize, ext, extSize);
  if (auto refused = outputs.Refusal(path)) return *refused;
  const std::size_t room = WStringView(path).size() + 1;
  std::vector<wchar_t> parts[4] = {std::vector<wchar_t>(room), std::vector<wchar_t>(room),
                                   std::vector<wchar_t>(room), std::vector<wchar_t>(room)};
  errno_t result = ::_wsplitpath_s(win32::Wide(path), parts[0].data(), room, parts[1].data(), room, parts[2].data(),
                                   room, parts[3].data(), room);
  if (result != 0) return outputs.Fail(result);
  for (std::size_t i = 0; i < 4; ++i) {
    if (outputs[i].buffer == nullptr) continue;
    const std::size_t length = std::char_traits<wchar_t>::length(parts[i].data());
    if (length + 1 > outputs[i].size) return outputs.Fail(ERANGE);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (outputs[i].buffer == nullptr) continue;
    const std::size_t length = std::char_traits<wchar_t>::length(parts[i].data());
    for (std::size_t c = 0; c <= length; ++c) outputs[i].buffer[c] = static_cast<WCHAR>(parts[i][c]);
  }
  return 0;
}

}  // namespace platform
