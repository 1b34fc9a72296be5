// Arbitrary bytes as a registry policy: the parse may reject them, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "module/hardening.h"
#include "recording_logger.h"
#include "test_machine.h"

namespace {

struct Fixture {
  Fixture() {
    machine.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Halvorn\\Update Server]\r\n\r\n");
    module = std::make_unique<Hardening>(u"Hardening");
    delete module->Logger;
    log = new ovx::testing::RecordingLogger(u"Hardening");
    module->Logger = log;
  }

  ovx::testing::TestMachine machine;
  std::unique_ptr<Hardening> module;
  ovx::testing::RecordingLogger* log = nullptr;  // owned by the module
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Shared();
  EventData record(u"OVX.Service", u"ApplyRegistryHardenPolicy", u"");
  record.SetPayload(data, static_cast<std::uint32_t>(size));
  fixture.module->ParseRegData(&record);
  fixture.log->Clear();
  return 0;
}
