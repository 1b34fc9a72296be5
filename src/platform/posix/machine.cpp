#include "platform/posix/machine.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/posix/file_check_spacing.h"
#include "platform/text.h"

namespace platform::posix {

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

bool EqualsIgnoreCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::shared_ptr<const Machine> Machine::Load(const fs::path& root) {
  std::ifstream in(root / "machine.json");
  if (!in) throw std::runtime_error("no machine.json in " + root.string());
  nlohmann::json description = nlohmann::json::parse(in);
  auto machine = std::make_shared<Machine>();
  machine->root_ = fs::absolute(root);
  // value() returns a copy: keep it alive for the whole loop.
  const nlohmann::json drives = description.value("drives", nlohmann::json::object());
  for (const auto& [letter, drive] : drives.items()) {
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
      throw std::runtime_error("bad drive letter in machine.json: " + letter);
    }
    Drive d;
    d.letter = FoldCase(static_cast<char16_t>(letter[0]));
    d.folder = machine->root_ / drive.at("folder").get<std::string>();
    d.deviceName = FromUtf8(drive.value("device", std::string()));
    machine->drives_.push_back(std::move(d));
  }
  machine->executablePath_ = FromUtf8(description.value("executable", std::string()));
  const nlohmann::json environment = description.value("environment", nlohmann::json::object());
  for (const auto& [name, value] : environment.items()) {
    machine->environment_.emplace_back(FromUtf8(name), FromUtf8(value.get<std::string>()));
  }
  const nlohmann::json readOnlyKeys = description.value("readOnlyKeys", nlohmann::json::array());
  for (const auto& key : readOnlyKeys) {
    const WString path = FromUtf8(key.get<std::string>());
    std::vector<WString> components;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(u'\\', start);
      if (end == WString::npos) end = path.size();
      if (end > start) components.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    if (!components.empty()) machine->readOnlyKeys_.push_back(std::move(components));
  }
  return machine;
}

bool Machine::DeniesWriteAccess(const std::vector<WString>& keyPath) const {
  for (const auto& readOnly : readOnlyKeys_) {
    if (readOnly.size() != keyPath.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < keyPath.size() && same; ++i) same = EqualsIgnoreCase(readOnly[i], keyPath[i]);
    if (same) return true;
  }
  return false;
}

const Drive* Machine::FindDrive(char16_t letter) const {
  for (const auto& drive : drives_) {
    if (drive.letter == FoldCase(letter)) return &drive;
  }
  return nullptr;
}

fs::path Machine::DeviceSocket(WStringView deviceName) const {
  return DevicesFolder() / (ToUtf8(deviceName) + ".sock");
}

std::optional<fs::path> Machine::HostPath(WStringView windowsPath) const { return MapPath(windowsPath, false); }

std::optional<fs::path> Machine::ExactHostPath(WStringView windowsPath) const { return MapPath(windowsPath, true); }

std::optional<fs::path> Machine::MapPath(WStringView windowsPath, bool asWritten) const {
  if (windowsPath.size() < 2 || windowsPath[1] != u':') return std::nullopt;
  const Drive* drive = FindDrive(windowsPath[0]);
  if (drive == nullptr) return std::nullopt;
  fs::path result = drive->folder;
  std::size_t depth = 0;
  std::size_t pos = 2;
  while (pos <= windowsPath.size()) {
    std::size_t end = windowsPath.find_first_of(u"\\/", pos);
    if (end == WStringView::npos) end = windowsPath.size();
    WStringView part = windowsPath.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (depth > 0) {
        result = result.parent_path();
        --depth;
      }
      continue;
    }
    std::string name = ToUtf8(part);
    std::error_code ec;
    if (!asWritten && !fs::exists(result / name, ec)) {
      for (const auto& entry : fs::directory_iterator(result, ec)) {
        if (EqualsIgnoreCase(FromUtf8(entry.path().filename().string()), part)) {
          name = entry.path().filename().string();
          break;
        }
      }
    }
    result /= name;
    ++depth;
  }
  return result;
}

namespace {

// What says that machine.json is still the file read: a replaced file has another inode, an
// edited one another size or modification time.
struct DescriptionStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSeconds = 0;
  long mtimeNanoseconds = 0;
  bool operator==(const DescriptionStamp&) const = default;
};

// File times come from the kernel's coarse clock: a write within the same tick as the one read
// keeps the modification time. A file modified this recently is read again at the next call.
constexpr std::chrono::milliseconds kFileTimeResolution{20};

struct MachineCache {
  std::mutex mutex;
  std::string root;
  std::string descriptionFile;  // root + "/machine.json"
  DescriptionStamp stamp;
  bool settled = false;  // modified long enough before it was read that the stamp proves it unchanged
  // Every platform call asks for the machine: a description left alone is looked at only now
  // and then.
  FileCheckSpacing checks;
  std::shared_ptr<const Machine> machine;
};

MachineCache& Cache() {
  static MachineCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const Machine> CurrentMachine() {
  const char* variable = std::getenv(kMachineVariable);
  if (variable == nullptr || *variable == '\0') return nullptr;
  MachineCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  if (cache.root != variable) {
    cache.machine = nullptr;
    cache.root = variable;
    cache.descriptionFile = cache.root + "/machine.json";
    cache.checks.Forget();
  }
  if (!cache.checks.LookDue() && cache.machine) return cache.machine;
  const struct timespec& checked = cache.checks.LookStarted();
  struct stat info {};
  if (::stat(cache.descriptionFile.c_str(), &info) != 0) return nullptr;
  const DescriptionStamp stamp{info.st_dev, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
                               info.st_mtim.tv_nsec};
  const auto modified = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  const auto now = std::chrono::seconds(checked.tv_sec) + std::chrono::nanoseconds(checked.tv_nsec);
  if (!(cache.machine && cache.settled && cache.stamp == stamp)) {
    try {
      cache.machine = Machine::Load(variable);
      cache.stamp = stamp;
      cache.settled = now - modified >= kFileTimeResolution;
    } catch (const std::exception&) {
      cache.machine = nullptr;
      return nullptr;
    }
  }
  cache.checks.Looked(info.st_mtim, cache.settled);
  return cache.machine;
}

}  // namespace platform::posix
