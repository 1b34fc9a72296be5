#include "platform/crt.h"

#include <cerrno>

#include "../common/split_path_outputs.h"

namespace platform {
namespace {

using splitpath::Output;

// Copies a part; false when it and its terminator do not fit. A part nobody asked for
// (null buffer) always fits.
bool Put(const Output& out, WStringView part) {
  if (out.buffer == nullptr) return true;
  if (part.size() + 1 > out.size) return false;
  part.copy(out.buffer, part.size());
  out.buffer[part.size()] = 0;
  return true;
}

}  // namespace

errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, std::size_t driveSize, WCHAR* dir, std::size_t dirSize,
                      WCHAR* fname, std::size_t fnameSize, WCHAR* ext, std::size_t extSize) {
  const splitpath::Outputs outputs(drive, driveSize, dir, dirSize, fname, fnameSize, ext, extSize);
  if (auto refused = outputs.Refusal(path)) return *refused;

  WStringView rest(path);
  WStringView drivePart;
  // Any character followed by a colon is a drive, as the runtime sees it ("1:" included).
  if (rest.size() >= 2 && rest[1] == u':') {
    drivePart = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  const std::size_t slash = rest.find_last_of(u"\\/");
  const std::size_t nameStart = slash == WStringView::npos ? 0 : slash + 1;
  WStringView dirPart = rest.substr(0, nameStart);
  WStringView name = rest.substr(nameStart);
  const std::size_t dot = name.rfind(u'.');
  WStringView extPart = dot == WStringView::npos ? WStringView() : name.substr(dot);
  WStringView fnamePart = name.substr(0, dot == WStringView::npos ? name.size() : dot);

  if (!Put(outputs[0], drivePart) || !Put(outputs[1], dirPart) || !Put(outputs[2], fnamePart) ||
      !Put(outputs[3], extPart)) {
    // No half-filled results: a caller that ignores the code sees empty parts, not a wrong path.
    return outputs.Fail(ERANGE_CODE);
  }
  return 0;
}

}  // namespace platform
