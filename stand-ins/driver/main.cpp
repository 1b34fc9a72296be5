// ovx-driver: the emulated machine's kernel driver as its own process. Serves \\.\OVXD until
// SIGINT or SIGTERM. See docs/driver-stand-in.md.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "driver_stand_in.h"

int main(int argc, char** argv) {
  CLI::App app{"The emulated machine's kernel driver: serves \\\\.\\OVXD for the machine in OVX_MACHINE."};
  std::string machine;
  std::vector<std::string> refuseOnce;
  std::vector<std::string> refuseAlways;
  app.add_option("--machine", machine, "Machine folder (default: $OVX_MACHINE)");
  app.add_option(
         "--refuse", refuseOnce,
         "COMMAND=ERROR[@SKIP]: refuse the next request of COMMAND (after SKIP that pass) with the Win32 code ERROR")
      ->type_name("COMMAND=ERROR[@SKIP]");
  app.add_option("--refuse-always", refuseAlways,
                 "COMMAND=ERROR[@SKIP]: refuse every request of COMMAND (after SKIP that pass) with ERROR")
      ->type_name("COMMAND=ERROR[@SKIP]");
  std::uintmax_t journalLimit = ovx::standin::DriverSettings{}.journalLimit;
  app.add_option("--journal-limit", journalLimit, "Rotate journal.jsonl before a line would take it past this many bytes")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  ovx::standin::DriverSettings settings;
  settings.machineRoot = machine;
  settings.journalLimit = journalLimit;
  try {
    for (const auto& text : refuseOnce) settings.refusals.push_back(ovx::standin::ParseRefusal(text, false));
    for (const auto& text : refuseAlways) settings.refusals.push_back(ovx::standin::ParseRefusal(text, true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovx-driver: %s\n", e.what());
    return 2;
  }

  // A write beyond the file size limit set for the process fails (EFBIG) and the commit is
  // answered so, as on a full disk, instead of the signal ending the driver.
  std::signal(SIGXFSZ, SIG_IGN);
  boost::asio::io_context context;
  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  ovx::standin::DriverStandIn driver(std::move(settings));
  try {
    driver.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovx-driver: %s\n", e.what());
    return 1;
  }
  // Whoever started us waits for this line: from now on the device can be opened.
  std::printf("ovx-driver: serving \\\\.\\OVXD at %s\n", driver.SocketPath().c_str());
  std::fflush(stdout);
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
  context.run();
  driver.Stop();
  return 0;
}
