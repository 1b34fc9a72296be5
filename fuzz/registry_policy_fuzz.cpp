// Arbitrary bytes as a registry policy: the parse may reject them, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "policy_fuzz_module.h"

namespace {

void PrepareMachine(ovx::testing::TestMachine& machine) {
  machine.WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Halvorn\\Update Server]\r\n\r\n");
}

auto& Shared() {
  static PolicyFuzzModule fixture(PrepareMachine);
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& fixture = Shared();
  EventData record(u"OVX.Service", u"ApplyRegistryHardenPolicy", u"");
  record.SetPayload(data, static_cast<std::uint32_t>(size));
  fixture.module->ParseRegData(&record);
  fixture.log->Clear();
  return 0;
}
