// A module object on a fresh emulated machine, whose logger keeps every line it is given.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/hardening.h"
#include "recording_logger.h"
#include "test_machine.h"

namespace ovx::testing {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeModule(nullptr); }

  // A fresh module whose logger is `log`, bound to `queue` when one is given. The lines of its
  // construction are moved to `constructionLog`, so that `log` holds what the test did.
  void MakeModule(EventQueue* queue) {
    HardeningParts parts;
    parts.queue = queue;
    parts.makeLogger = [this](const WString& name) {
      auto logger = std::make_unique<RecordingLogger>(name.c_str());
      log = logger.get();
      return logger;
    };
    module = std::make_unique<Hardening>(u"Hardening", std::move(parts));
    constructionLog = log->Lines();
    log->Clear();
  }

  // A policy record of the given type whose payload is `bytes`.
  static std::unique_ptr<EventData> PolicyRecord(const WString& type, const std::string& bytes) {
    auto record = std::make_unique<EventData>(u"OVX.Service", type, u"");
    record->SetPayload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return record;
  }

  TestMachine machine;  // before the module: the module's constructor reads the machine
  std::unique_ptr<Hardening> module;
  RecordingLogger* log = nullptr;  // owned by the module
  std::vector<LoggedLine> constructionLog;
};

}  // namespace ovx::testing
