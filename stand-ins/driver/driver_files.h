// The driver stand-in's files in <machine>/driver/: how each is created and written, so that a
// failed write is answered with the host's error and nothing is written through a link.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovx::standin {

// The Win32 code a request is answered with when the host refused a file operation, and the
// journal's reason: what could not be done to which file, and why.
std::uint32_t HostFailure(int error, std::string_view doing, std::string_view name, std::string& reason);

// Writes all of `data`; 0, or the Win32 code with the reason. A short write is not the end: the
// rest is tried, and the host says why it takes no more (a full disk, a size limit). Tests make
// it fail through the fault list, the call "DriverStandIn.WriteFile" matching the file's role
// ("journal", "entries" for a file of entries, or "index").
std::uint32_t WriteAll(int fd, std::string_view data, std::u16string_view role, std::string_view name,
                       std::string& reason);

// Creates a new file of the driver's, owner-only, at `name` inside the open folder `folder`.
// Whatever is at its place already, a symbolic link planted there included, is neither followed
// nor truncated: the open fails.
int CreateNewFile(int folder, const std::string& name);

// Writes `text` into `fd`, the new file `name` of the open folder `folder` (made empty by
// CreateNewFile), and closes it: 0, or the Win32 code with the reason, the file removed.
std::uint32_t FillNewFile(int folder, int fd, const std::string& name, std::string_view text, std::u16string_view role,
                          std::string& reason);

// A new file written whole and closed: 0, or the Win32 code with the reason, the file removed.
std::uint32_t WriteNewFile(int folder, const std::string& name, std::string_view text, std::u16string_view role,
                           std::string& reason);

// Creates a folder of the driver's, owner-only, and refuses anything else at its place: a
// symbolic link there would send the files, and the clearing of the folder at the start,
// elsewhere. Throws std::runtime_error.
void MakeDriverFolder(const std::filesystem::path& path);

}  // namespace ovx::standin
