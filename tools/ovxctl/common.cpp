#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "driver/driver_contract.h"
#include "ovxctl.h"
#include "platform/device.h"
#include "platform/handles.h"
#include "platform/agent/places.h"

namespace ovxctl {

std::optional<Machine> OpenMachine(const CommonOptions& options) {
  std::string reason;
  const auto places = platform::agent::OpenMachine(options.machine, &reason);
  if (!places) {
    Complain(reason);
    return std::nullopt;
  }
  return Machine{places->data, places->logs, places->policies};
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
  reach.answering = platform::agent::DeviceAnswers(ovxdriver::kDeviceShortName,
                                                   std::chrono::milliseconds(kDriverAnswerTimeoutMs));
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
