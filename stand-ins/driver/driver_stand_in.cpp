#include "driver_stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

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

// Two digits per byte from a table: a full request's 4096 bytes are most of a journal line.
void AppendHex(std::string& text, const std::uint8_t* bytes, std::size_t count) {
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
      pairs[2 * i] = kDigits[i >> 4];
      pairs[2 * i + 1] = kDigits[i & 0xF];
    }
    return pairs;
  }();
  const std::size_t start = text.size();
  text.resize(start + count * 2);
  char* out = text.data() + start;
  for (std::size_t i = 0; i < count; ++i, out += 2) std::memcpy(out, &kPairs[2 * std::size_t{bytes[i]}], 2);
}

std::string CodeHex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

std::string Utf8(const WString& text) { return platform::ToUtf8(text); }

// Entries are written straight into the file's text, byte for byte as the JSON library dumps
// them: building a JSON value per entry made a commit of 10,000 keys cost a quarter of a second.
// ASCII texts are escaped here as the library escapes them (its short forms, \u00XX in lowercase
// for the other control characters, DEL as it is); any other text goes through the library.
// These files are JSON for their readers, so their texts take JSON's escapes, not those of the
// agent's log lines (platform/agent/log_text.h).
void AppendJsonText(std::string& text, const WString& value) {
  const bool ascii = std::all_of(value.begin(), value.end(), [](char16_t c) { return c < 0x80; });
  if (!ascii) {
    text += json(Utf8(value)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  // At most six characters for one.
  const std::size_t start = text.size();
  text.resize(start + 6 * value.size() + 2);
  char* out = text.data() + start;
  *out++ = '"';
  for (char16_t unit : value) {
    const auto c = static_cast<char>(unit);
    if (unit >= 0x20 && c != '"' && c != '\\') {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default: {
        constexpr char kDigits[] = "0123456789abcdef";
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kDigits[unit >> 4];
        *out++ = kDigits[unit & 0xF];
      }
    }
  }
  *out++ = '"';
  text.resize(static_cast<std::size_t>(out - text.data()));
}

// Keys in the order the JSON library writes an object's keys.
void AppendEntry(std::string& text, const ovxdriver::FileRecord& record) {
  text += "{\"fileName\":";
  AppendJsonText(text, record.fileName);
  text += ",\"flags\":";
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, record.flags).ptr;
  text.append(digits, end);
  text += '}';
}

void AppendEntry(std::string& text, const ovxdriver::RegistryRecord& record) {
  text += "{\"keyName\":";
  AppendJsonText(text, record.keyName);
  text += ",\"reserved1\":";
  AppendJsonText(text, record.reserved1);
  text += ",\"reserved2\":";
  AppendJsonText(text, record.reserved2);
  text += ",\"valueName\":";
  AppendJsonText(text, record.valueName);
  text += '}';
}

bool SameRecord(const ovxdriver::FileRecord& a, const ovxdriver::FileRecord& b) {
  return a.flags == b.flags && a.fileName == b.fileName;
}
bool SameRecord(const ovxdriver::RegistryRecord& a, const ovxdriver::RegistryRecord& b) {
  return a.keyName == b.keyName && a.valueName == b.valueName && a.reserved1 == b.reserved1 &&
         a.reserved2 == b.reserved2;
}
template <typename Record>
bool SameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Record& x, const Record& y) { return SameRecord(x, y); });
}

std::string Dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The Win32 code a commit is answered with when the host refused a file operation, and the
// journal's reason: what could not be done to which file, and why.
std::uint32_t HostFailure(int error, std::string_view doing, std::string_view name, std::string& reason) {
  reason = std::string(doing) + " " + std::string(name) + ": " + std::generic_category().message(error);
  return platform::posix::Win32ErrorFromErrno(error);
}

// Writes all of `data`; 0, or the Win32 code with the reason. A short write is not the end: the
// rest is tried, and the host says why it takes no more (a full disk, a size limit). Tests make
// it fail through the fault list, the call "DriverStandIn.WriteFile" matching the file's role
// ("journal", "entries" or "index").
std::uint32_t WriteAll(int fd, std::string_view data, std::u16string_view role, std::string_view name,
                       std::string& reason) {
  if (auto error = platform::faults::Take("DriverStandIn.WriteFile", role)) {
    reason = "cannot write " + std::string(name) + ": injected fault";
    return *error;
  }
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return HostFailure(errno, "cannot write", name, reason);
    if (written == 0) return HostFailure(EIO, "cannot write", name, reason);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return platform::ERROR_SUCCESS;
}

// Creates a new file of the driver's, owner-only. Whatever is at its place already, a symbolic
// link planted there included, is neither followed nor truncated: the open fails.
int CreateNewFile(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A new file written whole and closed: 0, or the Win32 code with the reason, the file removed.
std::uint32_t WriteNewFile(const fs::path& folder, const std::string& name, std::string_view text,
                           std::u16string_view role, std::string& reason) {
  const fs::path path = folder / name;
  const int fd = CreateNewFile(path);
  if (fd < 0) return HostFailure(errno, "cannot create", name, reason);
  std::uint32_t error = WriteAll(fd, text, role, name, reason);
  if (::close(fd) != 0 && error == platform::ERROR_SUCCESS) error = HostFailure(errno, "cannot write", name, reason);
  if (error != platform::ERROR_SUCCESS) ::unlink(path.c_str());
  return error;
}

// Creates a folder of the driver's, owner-only, and refuses anything else at its place: a
// symbolic link there would send the files, and the clearing of the folder at the start,
// elsewhere.
void MakeDriverFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  const int error = errno;
  struct stat status {};
  if (error == EEXIST && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  throw std::runtime_error(path.string() + (error == EEXIST ? std::string(" is not a folder (a symbolic link is not followed)")
                                                            : ": " + std::generic_category().message(error)));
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
        socketPath_, [this](const DeviceRequest& request) { return Handle(request); });
  } catch (...) {
    CloseJournal();
    throw;
  }
  // The files are written only once the device is ours: a driver that is running already keeps
  // its own. A driver that cannot write down that it holds nothing does not serve: readers
  // would take an earlier run's lists for its own.
  try {
    ClearCommittedFolder();
    std::string reason;
    std::uint32_t error = WriteEntries(files_, "files", reason);
    if (error == platform::ERROR_SUCCESS) error = WriteEntries(directories_, "directories", reason);
    if (error == platform::ERROR_SUCCESS) error = WriteEntries(registry_, "registry", reason);
    if (error == platform::ERROR_SUCCESS) error = WriteIndex(reason);
    if (error != platform::ERROR_SUCCESS) throw std::runtime_error(reason);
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
  if (const std::uint64_t suppressed = refusals_.TakeSuppressed(kRefusedKind); suppressed > 0) {
    WriteSuppressedNote(suppressed);
  }
  CloseJournal();
}

bool DriverStandIn::Running() const { return server_ != nullptr; }

std::vector<ovxdriver::FileRecord> DriverStandIn::CommittedFiles() const {
  std::lock_guard lock(mutex_);
  return files_.committed;
}

std::vector<ovxdriver::FileRecord> DriverStandIn::CommittedDirectories() const {
  std::lock_guard lock(mutex_);
  return directories_.committed;
}

std::vector<ovxdriver::RegistryRecord> DriverStandIn::CommittedRegistry() const {
  std::lock_guard lock(mutex_);
  return registry_.committed;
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
    // The same entries committed again (an empty list, most often) keep their file: only the
    // index changes.
    const bool unchanged =
        !list.entriesFile.empty() && list.writtenAt == list.committedAt && SameRecords(list.pending, list.committed);
    // A commit that cannot be written down is answered with the failure, and the previous set
    // stays protected and named by the index. Its batches go all the same: a commit ends the
    // module's statement of the list, and the next one starts afresh.
    const std::string previousFile = list.entriesFile;
    const std::size_t previousCount = list.writtenCount;
    const auto previousWrittenAt = list.writtenAt;
    const auto previousCommittedAt = list.committedAt;
    // The set given up leaves its storage to the next batches: gathering them then neither
    // reallocates nor touches fresh pages.
    list.committed.swap(list.pending);
    list.committedAt = now;
    std::uint32_t error = platform::ERROR_SUCCESS;
    if (unchanged) {
      list.writtenAt = now;
      error = WriteIndex(reason);
    } else {
      // Only this list's entries are written; the index then names them and the old file goes.
      error = WriteEntries(list, name, reason);
      if (error == platform::ERROR_SUCCESS) {
        error = WriteIndex(reason);
        std::error_code ec;
        fs::remove(folder_ / (error == platform::ERROR_SUCCESS ? previousFile : list.entriesFile), ec);
      }
    }
    if (error != platform::ERROR_SUCCESS) {
      list.committed.swap(list.pending);
      list.pending.clear();
      list.entriesFile = previousFile;
      list.writtenCount = previousCount;
      list.writtenAt = previousWrittenAt;
      list.committedAt = previousCommittedAt;
      return error;
    }
    list.pending.clear();
    return platform::ERROR_SUCCESS;
  };
  const std::uint8_t* data = request.input.data();
  const std::size_t size = request.input.size();
  switch (code) {
    case HARDEN_FILES:
      return harden(ParseFileRequest(data, size, files_.pending));
    case HARDEN_DIRECTORY:
      return harden(ParseFileRequest(data, size, directories_.pending));
    case HARDEN_REGISTRY:
      return harden(ParseRegistryRequest(data, size, registry_.pending));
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
  AppendHex(line_, request.input.data(), quoted);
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

// Removes what earlier runs left in committed/ (a driver that just loaded holds nothing), and
// numbers this run's files after theirs, so that no reader of an old index meets a reused name.
void DriverStandIn::ClearCommittedFolder() {
  if (folder_.empty()) return;
  currentIndex_.clear();
  retiredIndex_.clear();
  // The version committed.json names stays until the new index has replaced it, so that a
  // reader never meets a link to nothing.
  std::error_code linked;
  const fs::path named = fs::read_symlink(CommittedPath(), linked);
  const std::string keep = linked ? std::string() : named.generic_string();
  for (const char* folder : {kCommittedEntriesFolder, kCommittedIndexFolder}) {
    const fs::path files = folder_ / folder;
    MakeDriverFolder(files);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(files, ec)) {
      if (std::optional<std::uint64_t> generation = CommittedGeneration(entry.path().filename().string())) {
        nextGeneration_ = std::max(nextGeneration_, *generation + 1);
      }
      if (!keep.empty() && entry.path() == folder_ / keep) {
        currentIndex_ = keep;
        continue;
      }
      std::error_code removed;
      fs::remove(entry.path(), removed);
    }
  }
}

// The list's committed entries into a new file, one entry a line. The file is whole before the
// index names it; one left half-written by a driver killed meanwhile is never named, and the
// next start removes it.
template <typename Record>
std::uint32_t DriverStandIn::WriteEntries(List<Record>& list, const char* name, std::string& reason) {
  if (folder_.empty()) return platform::ERROR_SUCCESS;
  const std::string entriesFile = CommittedEntriesName(name, nextGeneration_++);
  const fs::path path = folder_ / entriesFile;
  const int fd = CreateNewFile(path);
  if (fd < 0) return HostFailure(errno, "cannot create", entriesFile, reason);
  // Written in pieces from one buffer that stays warm, instead of a text of the whole set (22 MB
  // at 100,000 keys) on pages touched for the first time.
  constexpr std::size_t kPiece = 64 * 1024;
  entriesText_.clear();
  entriesText_.reserve(kPiece + 4096);
  entriesText_ += '[';
  std::uint32_t error = platform::ERROR_SUCCESS;
  for (std::size_t i = 0; i < list.committed.size() && error == platform::ERROR_SUCCESS; ++i) {
    entriesText_ += i == 0 ? "\n  " : ",\n  ";
    AppendEntry(entriesText_, list.committed[i]);
    if (entriesText_.size() >= kPiece) {
      error = WriteAll(fd, entriesText_, u"entries", entriesFile, reason);
      entriesText_.clear();
    }
  }
  entriesText_ += list.committed.empty() ? "]\n" : "\n]\n";
  if (error == platform::ERROR_SUCCESS) error = WriteAll(fd, entriesText_, u"entries", entriesFile, reason);
  if (::close(fd) != 0 && error == platform::ERROR_SUCCESS) error = HostFailure(errno, "cannot write", entriesFile, reason);
  if (error != platform::ERROR_SUCCESS) {
    ::unlink(path.c_str());
    return error;
  }
  list.entriesFile = entriesFile;
  list.writtenCount = list.committed.size();
  list.writtenAt = list.committedAt;
  return platform::ERROR_SUCCESS;
}

std::uint32_t DriverStandIn::WriteIndex(std::string& reason) {
  if (folder_.empty()) return platform::ERROR_SUCCESS;
  auto section = [](const auto& list) {
    return json{{"committedAt", list.writtenAt ? json(platform::IsoTime(*list.writtenAt)) : json(nullptr)},
                {"count", list.writtenCount},
                {"entriesFile", list.entriesFile}};
  };
  const json index = {{"directories", section(directories_)}, {"files", section(files_)}, {"registry", section(registry_)}};
  std::string text = Dump(index, 2);
  text += '\n';
  if (linksWork_) {
    if (std::optional<std::uint32_t> linked = LinkIndex(text, reason)) return *linked;
  }
  return ReplaceIndexFile(text, reason);
}

// Each version of the index is a file of its own, written once under a new name, and
// committed.json a symbolic link moved onto the newest in one rename. Replacing a regular file
// by rename costs milliseconds on ext4: it writes the new file out at once and, on a disk
// mounted with discard, waits while the replaced file's blocks are discarded. A link holds no
// blocks, and a version removed a moment after it was written never got any. Nothing when the
// system makes no links; the caller then replaces the file itself.
std::optional<std::uint32_t> DriverStandIn::LinkIndex(const std::string& text, std::string& reason) {
  const std::string version = CommittedIndexVersionName(nextGeneration_++);
  const fs::path versionPath = folder_ / version;
  if (const std::uint32_t error = WriteNewFile(folder_, version, text, u"index", reason); error != platform::ERROR_SUCCESS) {
    return error;
  }
  std::error_code ec;
  fs::path link = CommittedPath();
  link += ".new";
  fs::create_symlink(version, link, ec);
  if (ec == std::errc::file_exists) {
    // Left by a driver killed between the link and its rename.
    fs::remove(link, ec);
    fs::create_symlink(version, link, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(versionPath, ignored);
    // A file system that makes no links: the file is replaced instead, from now on. Any other
    // failure (a full disk) fails this version of the index.
    if (ec == std::errc::operation_not_permitted || ec == std::errc::operation_not_supported ||
        ec == std::errc::function_not_supported) {
      linksWork_ = false;
      return std::nullopt;
    }
    return HostFailure(ec.value(), "cannot link", kCommittedIndexName, reason);
  }
  fs::rename(link, CommittedPath(), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::remove(versionPath, ignored);
    return HostFailure(ec.value(), "cannot replace", kCommittedIndexName, reason);
  }
  // The version before the previous one goes: a reader that followed the link just before this
  // rename still finds the file it was sent to.
  if (!retiredIndex_.empty()) fs::remove(folder_ / retiredIndex_, ec);
  retiredIndex_ = std::move(currentIndex_);
  currentIndex_ = version;
  return platform::ERROR_SUCCESS;
}

// Where the system makes no links: the index written whole to committed.json.new, then renamed
// over committed.json, so a reader sees the old or the new contents, never a part.
std::uint32_t DriverStandIn::ReplaceIndexFile(const std::string& text, std::string& reason) {
  const std::string temporary = std::string(kCommittedIndexName) + ".new";
  // One left by a driver killed before its rename (or a link planted there) is taken away, not
  // written through.
  std::error_code ec;
  fs::remove(folder_ / temporary, ec);
  if (const std::uint32_t error = WriteNewFile(folder_, temporary, text, u"index", reason); error != platform::ERROR_SUCCESS) {
    return error;
  }
  if (::rename((folder_ / temporary).c_str(), CommittedPath().c_str()) != 0) {
    const int error = errno;
    ::unlink((folder_ / temporary).c_str());
    return HostFailure(error, "cannot replace", kCommittedIndexName, reason);
  }
  return platform::ERROR_SUCCESS;
}

}  // namespace ovx::standin
