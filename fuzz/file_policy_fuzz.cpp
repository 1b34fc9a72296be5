// Arbitrary bytes as a file and directory policy: the parse may reject them, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "policy_fuzz_module.h"

namespace {

void PrepareMachine(ovx::testing::TestMachine& machine) {
  for (const char* name : {"tool1.exe", "tool2.exe", "readme.txt", "sub\\a.exe", "sub\\deeper\\b.exe"}) {
    machine.WriteFile(std::string("C:\\Data\\") + name, "x");
  }
  machine.MakeFolder("C:\\Data\\folder.exe");
}

auto& Shared() {
  static PolicyFuzzModule fixture(PrepareMachine);
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& fixture = Shared();
  EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
  record.SetPayload(data, static_cast<std::uint32_t>(size));
  fixture.module->ParseData(&record);
  // The commits would empty the lists; keep memory flat across inputs without them.
  fixture.module->FileList.clear();
  fixture.module->DirectoryList.clear();
  fixture.log->Clear();
  return 0;
}
