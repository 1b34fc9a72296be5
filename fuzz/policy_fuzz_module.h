// One module object for a policy fuzz target: on a throwaway emulated machine that the target
// prepares first, with a logger that keeps (and is cleared of) what the parse logs.
#pragma once
#include <memory>

#include "module/hardening.h"
#include "recording_logger.h"
#include "test_machine.h"

template <typename Prepare>
struct PolicyFuzzModule {
  explicit PolicyFuzzModule(Prepare prepare) {
    prepare(machine);
    module = std::make_unique<Hardening>(u"Hardening");
    delete module->Logger;
    log = new ovx::testing::RecordingLogger(u"Hardening");
    module->Logger = log;
  }

  ovx::testing::TestMachine machine;
  std::unique_ptr<Hardening> module;
  ovx::testing::RecordingLogger* log = nullptr;  // owned by the module
};
