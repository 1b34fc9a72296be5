// The kernel-mode driver stand-in's service "ovx" in the test run's Wine prefix
// (cmake/install-wine-driver.sh installs it): started with the refusal settings of one test, its
// readiness judged by opening \\.\OVXD, stopped again afterwards.
#pragma once
#include <string>
#include <vector>

namespace ovx::testing {

struct KernelDriverSettings {
  std::vector<std::string> refuse;        // Parameters\Refuse, once each
  std::vector<std::string> refuseAlways;  // Parameters\RefuseAlways
};

// Writes the settings, starts the service and waits until the device opens. False, with the
// reason in *why, when the driver does not load.
bool StartKernelDriver(const KernelDriverSettings& settings, std::string* why);

// Stops the service (if it runs) and waits until the device is gone.
void StopKernelDriver();

// The device's owner and access list as the kernel holds them, through the driver's security
// query (security descriptor text), or the failing call and its error.
std::string DeviceSecurityText();

}  // namespace ovx::testing
