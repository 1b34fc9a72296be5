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
    HardeningParts parts;
    parts.makeLogger = [this](const WString& name) {
      auto logger = std::make_unique<ovx::testing::RecordingLogger>(name.c_str());
      log = logger.get();
      return logger;
    };
    module = std::make_unique<Hardening>(u"Hardening", std::move(parts));
  }

  ovx::testing::TestMachine machine;
  std::unique_ptr<Hardening> module;
  ovx::testing::RecordingLogger* log = nullptr;  // owned by the module
};
