#include "module/hardening.h"

#include <cstdio>

#include "logging/log_format.h"
#include "module/commit_requests.h"
#include "platform/heap.h"
#include "platform/text.h"

namespace {

constexpr const char16_t* kServiceSource = u"OVX.Service";
constexpr const char16_t* kUpgradeSource = u"OVX.Upgrade";
constexpr const char16_t* kFilePolicyEvent = u"OVX.Service.ApplyFileHardenPolicy";
constexpr const char16_t* kUpdatePolicyEvent = u"OVX.Service.UpdatePolicy";
constexpr const char16_t* kRegistryPolicyEvent = u"OVX.Service.ApplyRegistryHardenPolicy";
constexpr std::uint32_t kStartupRequestTimeout = 30000;
// The parse of a large policy leaves its work freed but held by the heap (a 100,000-file policy:
// about 23 MiB); the heap gives it back once such a policy is done. Giving back costs 1-2 ms even
// when there is little to give: under 1% of the time a policy of this size (about 6,000 files)
// takes, while smaller ones, which leave little, do not pay it.
constexpr std::uint32_t kCompactHeapAfterPolicyBytes = 256u << 10;

}  // namespace

Hardening::Hardening(WString moduleName) : Hardening(std::move(moduleName), HardeningParts{}) {}

Hardening::Hardening(WString moduleName, HardeningParts parts) : OVXModule(moduleName, parts.queue) {
  Logger = parts.makeLogger ? parts.makeLogger(moduleName) : std::make_unique<CLogger>(moduleName.c_str());
  Logger->LogMsg(loglevel::kTrace, u"Enter Hardening::Hardening()");
  FileList.clear();
  DirectoryList.clear();
  RegistryList.clear();
  Logger->LogMsg(loglevel::kTrace, u"Exit Hardening::Hardening()");
}

Hardening::~Hardening() {
  Logger->LogMsg(loglevel::kTrace, u"Enter Hardening::~Hardening()");
  FileList.clear();
  DirectoryList.clear();
  RegistryList.clear();
  Logger->LogMsg(loglevel::kTrace, u"Exit Hardening::~Hardening()");
  // After the last line, and before the configuration and the base go.
  Logger.reset();
}

void Hardening::RequestPolicies(std::uint32_t timeoutMilliseconds, bool logFailures) {
  for (const char16_t* subject : {kFilePolicyEvent, kRegistryPolicyEvent}) {
    EventData request(kServiceSource, u"RequestPolicy", subject);
    if (!SendEvent(&request, timeoutMilliseconds) && logFailures) {
      Logger->LogMsg(loglevel::kCritical, u"ERROR: Unable to request policy on startup");
    }
  }
}

void Hardening::Execute() {
  Logger->LogMsg(loglevel::kTrace, u"Enter Execute()");
  bool registered = true;
  for (const char16_t* name : {kFilePolicyEvent, kUpdatePolicyEvent, kRegistryPolicyEvent}) {
    registered = RegisterForEvent(name) && registered;
  }
  if (!registered) {
    Logger->LogMsg(loglevel::kCritical, u"ERROR: Hardening unable to register for events - terminating");
    StopRequested = true;
  } else {
    RequestPolicies(kStartupRequestTimeout, true);
  }

  while (!StopRequested) {
    if (WaitForEvent()) {
      EventQueue* queue = Broker->Queue;
      EventData* record = queue != nullptr ? queue->PullEvent(Signal.get()) : nullptr;
      if (record == nullptr) {
        Logger->LogMsg(loglevel::kError, u"ERROR: PullEvent returned no event data");
        continue;
      }
      const bool large = record->PayloadLength >= kCompactHeapAfterPolicyBytes;
      Dispatch(record);
      if (Broker->Queue != nullptr) Broker->Queue->ReleaseEvent(record);
      // After the record itself is gone, so that its payload goes back with the rest.
      if (large) platform::HeapCompact(platform::GetProcessHeap(), 0);
    }
    logformat::PrintWide(u"**** Running %ws Thread ****\n", ModuleName.c_str());
  }
  Logger->LogMsg(loglevel::kTrace, u"Exit Execute()");
}

void Hardening::Dispatch(EventData* record) {
  if (record->Source == kServiceSource) {
    const WString& type = record->Type;
    if (type == u"TerminateThread") {
      StopRequested = true;
      Logger->LogMsg(loglevel::kNormal, u"Execute: Received TERMINATE_THREAD event");
    } else if (type == u"ApplyFileHardenPolicy") {
      Logger->LogMsg(loglevel::kNormal, u"Received file hardening policy notification.");
      if (ParseData(record)) {
        DoFileHardening();
        DoDirectoryHardening();
      }
    } else if (type == u"ApplyRegistryHardenPolicy") {
      Logger->LogMsg(loglevel::kNormal, u"Received registry hardening policy notification.");
      if (ParseRegData(record)) DoRegistryHardening();
    } else if (type == u"UpdatePolicy") {
      Logger->LogMsg(loglevel::kNormal, u"Received UpdatePolicy notification.");
      RequestPolicies(0, false);
    }
  } else if (record->Source == kUpgradeSource) {
    StopRequested = true;
    Logger->LogMsg(loglevel::kNormal, u"Execute: Received Upgrade Module event %ws", ModuleName.c_str());
  }
}

bool Hardening::DoFileHardening() { return CommitFileList(Logger.get(), FileList, FileListKind::Files); }

bool Hardening::DoDirectoryHardening() {
  return CommitFileList(Logger.get(), DirectoryList, FileListKind::Directories);
}

bool Hardening::DoRegistryHardening() { return CommitRegistryList(Logger.get(), RegistryList); }
