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

#include "platform/posix/machine.h"
#include "platform/text.h"

namespace ovx::standin {
namespace {

using platform::posix::DeviceAnswer;
using platform::posix::DeviceRequest;
using json = nlohmann::json;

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

std::string Timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss time(floor<milliseconds>(when - day));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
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

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Replaces the file in one step, so a reader sees the old or the new contents, never a part.
void WriteAtomically(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  fs::path temporary = path;
  temporary += ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = true;
  for (std::string_view piece : pieces) written = written && WriteAll(fd, piece.data(), piece.size());
  if (::close(fd) != 0 || !written) return;
  std::error_code ec;
  fs::rename(temporary, path, ec);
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
  fs::create_directories(folder_);
  // Held while the device starts, so that no request is answered before the journal is open
  // and the empty statement is written.
  std::lock_guard lock(mutex_);
  files_ = {};
  directories_ = {};
  registry_ = {};
  OpenJournal();
  try {
    server_ = std::make_unique<platform::posix::DeviceServer>(
        socketPath_, [this](const DeviceRequest& request) { return Handle(request); });
  } catch (...) {
    CloseJournal();
    throw;
  }
  // The files are written only once the device is ours: a driver that is running already keeps
  // its own.
  ClearCommittedFolder();
  WriteEntries(files_, "files");
  WriteEntries(directories_, "directories");
  WriteEntries(registry_, "registry");
  WriteIndex();
}

void DriverStandIn::Stop() {
  if (!server_) return;
  server_->Stop();
  server_.reset();
  std::lock_guard lock(mutex_);
  if (suppressed_ > 0) WriteSuppressedNote();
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
    // The set given up leaves its storage to the next batches: gathering them then neither
    // reallocates nor touches fresh pages.
    list.committed.swap(list.pending);
    list.pending.clear();
    list.committedAt = now;
    if (unchanged) {
      list.writtenAt = now;
      WriteIndex();
      return platform::ERROR_SUCCESS;
    }
    // Only this list's entries are written; the index then names them and the old file goes.
    const std::string previous = list.entriesFile;
    WriteEntries(list, name);
    if (list.entriesFile != previous && !previous.empty()) {
      WriteIndex();
      std::error_code ec;
      fs::remove(folder_ / previous, ec);
    }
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
  if (answer != platform::ERROR_SUCCESS && !RefusalMayBeJournaled(std::chrono::steady_clock::now())) {
    if (suppressed_++ == 0) suppressedSince_ = Timestamp(now);
    return;
  }
  if (suppressed_ > 0) WriteSuppressedNote();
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
  line_ += Timestamp(now);
  line_ += "\"}\n";
  AppendToJournal(line_);
}

// A token bucket: a burst of refusals is journaled whole, a steady stream of them only in part.
bool DriverStandIn::RefusalMayBeJournaled(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - refusalTokensAt_).count();
  refusalTokensAt_ = now;
  refusalTokens_ = std::min<double>(kJournalRefusalBurst, refusalTokens_ + seconds * kJournalRefusalsPerSecond);
  if (refusalTokens_ < 1) return false;
  refusalTokens_ -= 1;
  return true;
}

void DriverStandIn::WriteSuppressedNote() {
  std::string note = "{\"since\":\"" + suppressedSince_ + "\",\"suppressedRefusals\":" + std::to_string(suppressed_) +
                     ",\"time\":\"" + Timestamp(std::chrono::system_clock::now()) + "\"}\n";
  suppressed_ = 0;
  AppendToJournal(note);
}

void DriverStandIn::AppendToJournal(const std::string& line) {
  if (journal_ < 0) return;
  if (!WriteAll(journal_, line.data(), line.size())) return;
  journalBytes_ += line.size();
  if (journalBytes_ < settings_.journalLimit) return;
  // journal.jsonl -> journal.1.jsonl -> journal.2.jsonl; the oldest goes.
  CloseJournal();
  std::error_code ec;
  fs::rename(RotatedJournalPath(1), RotatedJournalPath(2), ec);
  fs::rename(JournalPath(), RotatedJournalPath(1), ec);
  OpenJournal();
}

void DriverStandIn::OpenJournal() {
  if (folder_.empty() || journal_ >= 0) return;
  journal_ = ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat info {};
  journalBytes_ = journal_ >= 0 && ::fstat(journal_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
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
    std::error_code ec;
    fs::create_directories(files, ec);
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
void DriverStandIn::WriteEntries(List<Record>& list, const char* name) {
  if (folder_.empty()) return;
  const std::string entriesFile = CommittedEntriesName(name, nextGeneration_++);
  const int fd = ::open((folder_ / entriesFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Written in pieces from one buffer that stays warm, instead of a text of the whole set (22 MB
  // at 100,000 keys) on pages touched for the first time.
  constexpr std::size_t kPiece = 64 * 1024;
  entriesText_.clear();
  entriesText_.reserve(kPiece + 4096);
  entriesText_ += '[';
  bool written = true;
  for (std::size_t i = 0; i < list.committed.size() && written; ++i) {
    entriesText_ += i == 0 ? "\n  " : ",\n  ";
    AppendEntry(entriesText_, list.committed[i]);
    if (entriesText_.size() >= kPiece) {
      written = WriteAll(fd, entriesText_.data(), entriesText_.size());
      entriesText_.clear();
    }
  }
  entriesText_ += list.committed.empty() ? "]\n" : "\n]\n";
  written = written && WriteAll(fd, entriesText_.data(), entriesText_.size());
  if (::close(fd) != 0 || !written) {
    std::error_code ec;
    fs::remove(folder_ / entriesFile, ec);
    return;
  }
  list.entriesFile = entriesFile;
  list.writtenCount = list.committed.size();
  list.writtenAt = list.committedAt;
}

void DriverStandIn::WriteIndex() {
  if (folder_.empty()) return;
  auto section = [](const auto& list) {
    return json{{"committedAt", list.writtenAt ? json(Timestamp(*list.writtenAt)) : json(nullptr)},
                {"count", list.writtenCount},
                {"entriesFile", list.entriesFile}};
  };
  const json index = {{"directories", section(directories_)}, {"files", section(files_)}, {"registry", section(registry_)}};
  std::string text = Dump(index, 2);
  text += '\n';
  if (!LinkIndex(text)) WriteAtomically(CommittedPath(), {text});
}

// Each version of the index is a file of its own, written once under a new name, and
// committed.json a symbolic link moved onto the newest in one rename. Replacing a regular file
// by rename costs milliseconds on ext4: it writes the new file out at once and, on a disk
// mounted with discard, waits while the replaced file's blocks are discarded. A link holds no
// blocks, and a version removed a moment after it was written never got any. False when the
// system makes no links; the caller then replaces the file itself.
bool DriverStandIn::LinkIndex(const std::string& text) {
  if (!linksWork_) return false;
  const std::string version = CommittedIndexVersionName(nextGeneration_++);
  const fs::path versionPath = folder_ / version;
  const int fd = ::open(versionPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text.data(), text.size());
  std::error_code ec;
  if (::close(fd) != 0 || !written) {
    fs::remove(versionPath, ec);
    return false;
  }
  fs::path link = CommittedPath();
  link += ".new";
  fs::create_symlink(version, link, ec);
  if (ec == std::errc::file_exists) {
    // Left by a driver killed between the link and its rename.
    fs::remove(link, ec);
    fs::create_symlink(version, link, ec);
  }
  if (ec) {
    // No links here (a system that grants them only to some users): the file is replaced
    // instead, from now on.
    linksWork_ = false;
    fs::remove(versionPath, ec);
    return false;
  }
  fs::rename(link, CommittedPath(), ec);
  if (ec) {
    fs::remove(link, ec);
    fs::remove(versionPath, ec);
    return false;
  }
  // The version before the previous one goes: a reader that followed the link just before this
  // rename still finds the file it was sent to.
  if (!retiredIndex_.empty()) fs::remove(folder_ / retiredIndex_, ec);
  retiredIndex_ = std::move(currentIndex_);
  currentIndex_ = version;
  return true;
}

}  // namespace ovx::standin
