#include "driver_stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "driver_files.h"
#include "platform/common/iso_time.h"
#include "platform/fault_hook.h"
#include "platform/posix/host_error.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace ovx::standin {
namespace {

using platform::posix::DeviceAnswer;
using platform::posix::DeviceRequest;
using json = nlohmann::json;

// The one kind of refusal the journal counts.
const std::string kRefusedKind = "refused";

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string CodeHex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// A JSON string, escaped as the JSON library does (control characters included).
void AppendJsonString(std::string& text, const std::string& value) {
  text += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<std::uint32_t> ParseCommand(std::string_view text) {
  constexpr std::string_view kPrefix = "OVXDriverAccess::";
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  for (const auto& command : ovxdriver::kCommands) {
    if (command.name == text) return command.code;
  }
  return ParseNumber(text);
}

Refusal ParseRefusal(std::string_view text, bool always) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    throw std::invalid_argument("expected COMMAND=ERROR[@SKIP], got \"" + std::string(text) + "\"");
  }
  std::optional<std::uint32_t> code = ParseCommand(text.substr(0, equals));
  if (!code) throw std::invalid_argument("unknown command \"" + std::string(text.substr(0, equals)) + "\"");
  std::string_view rest = text.substr(equals + 1);
  std::optional<std::uint32_t> skip = 0;
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    skip = ParseNumber(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!skip) throw std::invalid_argument("expected a count after @ in \"" + std::string(text) + "\"");
  }
  std::optional<std::uint32_t> error = ParseNumber(rest);
  if (!error || *error == 0) {
    throw std::invalid_argument("expected a non-zero error code, got \"" + std::string(rest) + "\"");
  }
  return Refusal{*code, *error, always ? 0u : 1u, *skip};
}

DriverStandIn::DriverStandIn(DriverSettings settings) : settings_(std::move(settings)) {
  if (settings_.machineRoot.empty()) {
    if (const char* root = std::getenv(platform::posix::kMachineVariable)) settings_.machineRoot = root;
  }
  if (!settings_.machineRoot.empty()) folder_ = settings_.machineRoot / "driver";
  store_ = CommittedStore(folder_);
}

DriverStandIn::~DriverStandIn() { Stop(); }

void DriverStandIn::Start() {
  if (server_) return;
  if (settings_.machineRoot.empty()) {
    throw std::runtime_error(std::string("no machine folder: set ") + platform::posix::kMachineVariable);
  }
  auto machine = platform::posix::Machine::Load(settings_.machineRoot);
  socketPath_ = machine->DeviceSocket(ovxdriver::kDeviceShortName);
  MakeDriverFolder(folder_);
  // Held while the device starts, so that no request is answered before the journal is open
  // and the empty statement is written.
  std::unique_lock lock(mutex_);
  files_ = {};
  directories_ = {};
  registry_ = {};
  if (const int error = OpenJournal(); error != 0) {
    throw std::runtime_error("cannot open " + JournalPath().string() + ": " + std::generic_category().message(error));
  }
  try {
    server_ = std::make_unique<platform::posix::DeviceServer>(
        socketPath_, [this](const DeviceRequest& request) { return Handle(request); },
        [this] {
          std::lock_guard finishing(mutex_);
          store_.FinishCommit();
        });
  } catch (...) {
    CloseJournal();
    throw;
  }
  // The files are written only once the device is ours: a driver that is running already keeps
  // its own. A driver that cannot write down that it holds nothing does not serve: readers
  // would take an earlier run's lists for its own.
  try {
    std::string reason;
    if (store_.Reset(reason) != platform::ERROR_SUCCESS) throw std::runtime_error(reason);
  } catch (...) {
    // The server's thread may wait for the lock with a request: it must have it to end.
    lock.unlock();
    server_->Stop();
    server_.reset();
    lock.lock();
    CloseJournal();
    throw;
  }
}

void DriverStandIn::Stop() {
  if (!server_) return;
  server_->Stop();
  server_.reset();
  std::lock_guard lock(mutex_);
  store_.FinishCommit(false);
  if (const std::uint64_t suppressed = refusals_.TakeSuppressed(kRefusedKind); suppressed > 0) {
    WriteSuppressedNote(suppressed);
  }
  CloseJournal();
}

bool DriverStandIn::Running() const { return server_ != nullptr; }

std::vector<ovxdriver::FileRecord> DriverStandIn::CommittedFiles() const {
  std::lock_guard lock(mutex_);
  return Records(files_.committed);
}

std::vector<ovxdriver::FileRecord> DriverStandIn::CommittedDirectories() const {
  std::lock_guard lock(mutex_);
  return Records(directories_.committed);
}

std::vector<ovxdriver::RegistryRecord> DriverStandIn::CommittedRegistry() const {
  std::lock_guard lock(mutex_);
  return Records(registry_.committed);
}

std::optional<std::uint32_t> DriverStandIn::TakeRefusal(std::uint32_t code) {
  for (Refusal& refusal : settings_.refusals) {
    if (refusal.code != code || refusal.error == 0) continue;
    if (refusal.skip > 0) {
      --refusal.skip;
      return std::nullopt;
    }
    const std::uint32_t error = refusal.error;
    if (refusal.times != 0 && --refusal.times == 0) refusal.error = 0;  // spent
    return error;
  }
  return std::nullopt;
}

std::uint32_t DriverStandIn::Apply(const DeviceRequest& request, std::string& reason) {
  using namespace ovxdriver;
  const std::uint32_t code = request.controlCode;
  if (CommandShortName(code).empty()) {
    reason = "unknown control code";
    return platform::ERROR_INVALID_FUNCTION;
  }
  if (std::optional<std::uint32_t> error = TakeRefusal(code)) {
    reason = "refused by setting";
    return *error;
  }
  const auto now = std::chrono::system_clock::now();
  // Records go straight onto the list's gathered batches; a faulty request leaves them as they were.
  auto harden = [&](const ParsedRequest& parsed) -> std::uint32_t {
    if (!parsed) {
      reason = parsed.reason + " (offset " + std::to_string(parsed.offset) + ")";
      return platform::ERROR_INVALID_PARAMETER;
    }
    return platform::ERROR_SUCCESS;
  };
  auto commit = [&](auto& list, const char* name) -> std::uint32_t {
    if (!request.input.empty()) {
      reason = "a commit carries no input";
      return platform::ERROR_INVALID_PARAMETER;
    }
    const bool same = list.pending == list.committed;
    // The set given up keeps its memory for the next batches (gathered_records.h).
    list.committed.swap(list.pending);
    // A commit that cannot be written down is answered with the failure, and the previous set
    // stays protected and named by the index. Its batches go all the same: a commit ends the
    // module's statement of the list, and the next one starts afresh.
    const std::uint32_t error = store_.Commit(name, list.committed, same, now, reason);
    if (error != platform::ERROR_SUCCESS) list.committed.swap(list.pending);
    list.pending.clear();
    return error;
  };
  const std::uint8_t* data = request.input.data();
  const std::size_t size = request.input.size();
  switch (code) {
    case HARDEN_FILES:
      return harden(files_.pending.Add(data, size));
    case HARDEN_DIRECTORY:
      return harden(directories_.pending.Add(data, size));
    case HARDEN_REGISTRY:
      return harden(registry_.pending.Add(data, size));
    case COMMIT_FILES_LIST:
      return commit(files_, "files");
    case COMMIT_DIRECTORY_LIST:
      return commit(directories_, "directories");
    case COMMIT_REGISTRY_LIST:
      return commit(registry_, "registry");
    default:
      // The driver's other commands serve other agent components; here they succeed and do
      // nothing.
      return platform::ERROR_SUCCESS;
  }
}

DeviceAnswer DriverStandIn::Handle(const DeviceRequest& request) {
  std::lock_guard lock(mutex_);
  std::string reason;
  const std::uint32_t answer = Apply(request, reason);
  WriteJournal(request, answer, reason);
  return DeviceAnswer{answer, {}};
}

void DriverStandIn::WriteJournal(const DeviceRequest& request, std::uint32_t answer, const std::string& reason) {
  if (journal_ < 0) return;
  const auto now = std::chrono::system_clock::now();
  // What was not journaled is said before the next line that is.
  std::uint64_t suppressed = 0;
  if (answer != platform::ERROR_SUCCESS) {
    ovx::kit::RefusalWindows::Passed passed;
    if (!refusals_.Admit(kRefusedKind, std::chrono::steady_clock::now(), passed)) {
      if (suppressedSince_.empty()) suppressedSince_ = platform::IsoTime(now);
      return;
    }
    suppressed = passed.suppressed;
  }
  suppressed += refusals_.TakeSuppressed(kRefusedKind);
  if (suppressed > 0) WriteSuppressedNote(suppressed);
  // Fields in the order the JSON library writes an object's keys.
  const std::string_view name = ovxdriver::CommandShortName(request.controlCode);
  const std::size_t quoted = std::min(request.input.size(), kJournalQuoteLimit);
  line_.clear();
  line_ += "{\"answer\":";
  line_ += std::to_string(answer);
  line_ += ",\"bytes\":\"";
  ovxdriver::AppendHexBytes(line_, request.input.data(), quoted);
  line_ += '"';
  if (quoted < request.input.size()) line_ += ",\"bytesCut\":true";
  line_ += ",\"code\":";
  line_ += std::to_string(request.controlCode);
  line_ += ",\"codeHex\":\"";
  line_ += CodeHex(request.controlCode);
  line_ += "\",\"command\":";
  if (name.empty()) {
    line_ += "null";
  } else {
    line_ += '"';
    line_ += name;
    line_ += '"';
  }
  line_ += ",\"length\":";
  line_ += std::to_string(request.input.size());
  if (!reason.empty()) {
    line_ += ",\"reason\":";
    AppendJsonString(line_, reason);
  }
  line_ += ",\"time\":\"";
  platform::AppendIsoTime(line_, now);
  line_ += "\"}\n";
  AppendToJournal(line_);
}

void DriverStandIn::WriteSuppressedNote(std::uint64_t suppressed) {
  std::string note = "{\"since\":\"" + suppressedSince_ + "\",\"suppressedRefusals\":" + std::to_string(suppressed) +
                     ",\"time\":\"" + platform::IsoTime(std::chrono::system_clock::now()) + "\"}\n";
  suppressedSince_.clear();
  AppendToJournal(note);
}

void DriverStandIn::AppendToJournal(const std::string& line) {
  if (journal_ < 0) return;
  if (ovx::kit::RotationDue(journalBytes_, line.size(), settings_.journalLimit)) {
    // journal.jsonl -> journal.1.jsonl -> journal.2.jsonl; the oldest goes.
    CloseJournal();
    ovx::kit::RotateLog(JournalPath(), 2, ovx::kit::GenerationNumber::BeforeExtension);
    if (const int error = OpenJournal(); error != 0) {
      std::fprintf(stderr, "ovx-driver: cannot open %s: %s; requests are not journaled\n", JournalPath().c_str(),
                   std::generic_category().message(error).c_str());
      return;
    }
  }
  std::string reason;
  if (WriteAll(journal_, line, u"journal", "journal.jsonl", reason) != platform::ERROR_SUCCESS) {
    // What went out of a line that did not go out whole (a full disk) is taken back, so that the
    // journal holds whole lines only and the next one starts on a line of its own.
    if (::ftruncate(journal_, static_cast<off_t>(journalBytes_)) != 0) {
      std::fprintf(stderr, "ovx-driver: %s; cannot take back a part of a line: %s; the journal is closed\n",
                   reason.c_str(), std::generic_category().message(errno).c_str());
      CloseJournal();
    }
    return;
  }
  journalBytes_ += line.size();
}

// 0, or the host's error. A symbolic link at the journal's place is not followed: the lines
// would go into another file.
int DriverStandIn::OpenJournal() {
  if (folder_.empty() || journal_ >= 0) return 0;
  journal_ = ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal_ < 0) return errno;
  struct stat info {};
  if (::fstat(journal_, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
    CloseJournal();
    return error;
  }
  journalBytes_ = static_cast<std::uintmax_t>(info.st_size);
  return 0;
}

void DriverStandIn::CloseJournal() {
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
}

}  // namespace ovx::standin
