// Arbitrary bytes as a file and directory policy: the parse may reject them, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "module/hardening.h"
#include "recording_logger.h"
#include "test_machine.h"

namespace {

struct Fixture {
  Fixture() {
    for (const char* name : {"tool1.exe", "tool2.exe", "readme.txt", "sub\\a.exe", "sub\\deeper\\b.exe"}) {
      machine.WriteFile(std::string("C:\\Data\\") + name, "x");
    }
    machine.MakeFolder("C:\\Data\\folder.exe");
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
  EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
  record.SetPayload(data, static_cast<std::uint32_t>(size));
  fixture.module->ParseData(&record);
  // The commits would empty the lists; keep memory flat across inputs without them.
  fixture.module->FileList.clear();
  fixture.module->DirectoryList.clear();
  fixture.log->Clear();
  return 0;
}
