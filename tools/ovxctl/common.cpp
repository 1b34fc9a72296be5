#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "driver/driver_contract.h"
#include "ovxctl.h"
#include "platform/device.h"
#include "platform/handles.h"
#include "platform/posix/device_server.h"
#include "platform/posix/machine.h"

namespace ovxctl {

std::optional<Machine> OpenMachine(const CommonOptions& options) {
  std::string folder = options.machine;
  if (folder.empty()) {
    if (const char* variable = std::getenv(platform::posix::kMachineVariable)) folder = variable;
  }
  if (folder.empty()) {
    Complain(std::string("no machine folder: pass --machine DIR or set ") + platform::posix::kMachineVariable);
    return std::nullopt;
  }
  std::error_code error;
  fs::path root = fs::absolute(folder, error);
  if (error) root = folder;
  root = root.lexically_normal();
  if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();  // "dir/" names dir
  try {
    platform::posix::Machine::Load(root);
  } catch (const std::exception& e) {
    Complain(root.string() + " is not a machine folder: " + e.what());
    return std::nullopt;
  }
  // The platform calls (devices, registry, drives) work on the machine this variable names.
  setenv(platform::posix::kMachineVariable, root.c_str(), 1);
  return Machine{root};
}

DriverReach ProbeDriver() {
  DriverReach reach;
  platform::HANDLE device =
      platform::CreateFileW(ovxdriver::kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                            platform::OPEN_EXISTING, 0, nullptr);
  if (device == platform::INVALID_HANDLE_VALUE) return reach;
  platform::CloseHandle(device);
  reach.served = true;
  // Opening only shows that the socket takes connections (the kernel queues them even for a
  // driver that hangs): an answer shows that the driver serves them.
  if (auto machine = platform::posix::CurrentMachine()) {
    reach.answering = platform::posix::DeviceAnswers(machine->DeviceSocket(ovxdriver::kDeviceShortName),
                                                     std::chrono::milliseconds(kDriverAnswerTimeoutMs));
  }
  return reach;
}

void Emit(const json& value) {
  std::cout << value.dump(2, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

void Complain(const std::string& message) { std::cerr << "ovxctl: " << message << '\n' << std::flush; }

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace ovxctl
