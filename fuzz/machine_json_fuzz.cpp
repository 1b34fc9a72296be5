// Arbitrary bytes as a machine folder's machine.json. The load may refuse them with an
// exception, never crash; a machine it accepts has drive letters A to Z that it finds again
// in either case, and maps Windows paths (its executable's included) into a drive's folder,
// never above it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "platform/posix/machine.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::Machine;

const fs::path& Folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "ovx-fuzz-machine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::terminate();
    return fs::path(pattern);
  }();
  return folder;
}

// Element by element, so that a trailing separator on either side makes no difference.
bool Inside(const fs::path& path, const fs::path& folder) {
  auto elements = [](const fs::path& p) {
    std::vector<fs::path> list;
    for (const fs::path& element : p.lexically_normal()) {
      if (!element.empty()) list.push_back(element);
    }
    return list;
  };
  const auto inner = elements(path);
  const auto outer = elements(folder);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

void CheckPath(const Machine& machine, const WString& windowsPath) {
  const auto host = machine.HostPath(windowsPath);
  if (!host) return;
  const platform::posix::Drive* drive = machine.FindDrive(windowsPath[0]);
  if (drive == nullptr || !Inside(*host, drive->folder)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(Folder() / "machine.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::shared_ptr<const Machine> machine;
  try {
    machine = Machine::Load(Folder());
  } catch (const std::exception&) {
    return 0;
  }
  if (!machine || machine->Root() != fs::absolute(Folder())) __builtin_trap();
  for (const platform::posix::Drive& drive : machine->Drives()) {
    if (drive.letter < u'A' || drive.letter > u'Z') __builtin_trap();
    const auto lower = static_cast<char16_t>(drive.letter + (u'a' - u'A'));
    if (machine->FindDrive(drive.letter) == nullptr || machine->FindDrive(lower) != machine->FindDrive(drive.letter)) {
      __builtin_trap();
    }
    (void)machine->DeviceSocket(drive.deviceName);
    const WString root{drive.letter, u':'};
    CheckPath(*machine, root + u"\\..\\..\\x");
    CheckPath(*machine, root + u"/a/./../../b\\..");
  }
  if (!machine->ExecutablePath().empty()) CheckPath(*machine, machine->ExecutablePath());
  for (const auto& [name, value] : machine->Environment()) {
    if (value.size() >= 2) CheckPath(*machine, value);
  }
  return 0;
}
