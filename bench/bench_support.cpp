#include "bench_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "platform/agent_keys.h"
#include "platform/device.h"
#include "platform/handles.h"
#include "platform/posix/child_process.h"
#include "platform/posix/unix_socket.h"
#include "platform/posix/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace bench {
namespace {

// Names the machine root for child processes; BenchMachine sets it and reads it back.
constexpr char kMachineVariable[] = "OVX_MACHINE";
// Set only in the child started by StartNullDevice, where it holds the socket path to serve.
constexpr char kNullDeviceVariable[] = "OVX_BENCH_NULL_DEVICE";

// Little-endian read: bytes {0x00, 0x10, 0x00, 0x00} give 4096.
std::uint32_t Little32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The null device: one connection at a time (the benchmarks open one at a time), every request
// answered "done, nothing returned".
[[noreturn]] void ServeNullDevice(const char* socketPath) {
  namespace unixsocket = platform::posix::unixsocket;
  ::unlink(socketPath);
  // The unlink above clears a socket file left by an earlier run, since binding to an existing
  // path fails.
  const unixsocket::Fd listener = unixsocket::Bind(socketPath);
  if (!listener || ::listen(listener.get(), 16) != 0) {
    std::perror("null device");
    std::_Exit(1);
  }
  // WaitForServing in the parent looks for this line, so it is flushed at once rather than left in
  // the stdout buffer.
  std::printf("serving\n");
  std::fflush(stdout);
  std::vector<unsigned char> input;
  for (;;) {
    // A failed accept just tries again; the loop only ends when the process is killed.
    const unixsocket::Fd connection(::accept(listener.get(), nullptr, nullptr));
    if (!connection) continue;
    unsigned char header[8];
    // Each request is an 8-byte header whose second word is the input length. The body read is
    // that length plus 4 bytes for the output capacity, so a 4096-byte request reads 4100 bytes. A
    // short read or write means the peer closed, and the next connection is accepted.
    while (unixsocket::ReadFull(connection.get(), header, sizeof header)) {
      input.resize(Little32(header + 4) + 4);  // the input, then the output capacity
      if (!unixsocket::ReadFull(connection.get(), input.data(), input.size())) break;
      // Eight zero bytes are the whole answer, whatever the request was.
      const unsigned char answer[8] = {};
      if (!unixsocket::WriteFull(connection.get(), answer, sizeof answer)) break;
    }
  }
}

// Polls the child's output for up to 10 seconds; on time-out it prints that output and exits the
// whole benchmark process.
void WaitForServing(platform::posix::ChildProcess& child, const char* what) {
  if (!platform::posix::WaitUntil([&] { return child.Output().find("serving") != std::string::npos; },
                                  std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s did not start: %s\n", what, child.Output().c_str());
    std::exit(1);
  }
}

}  // namespace

bool Smoke() { return std::getenv("OVX_BENCH_SMOKE") != nullptr; }

int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // True when flags are left that Google Benchmark did not consume.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (Smoke()) {
    // A writable array because Initialize takes char**; it is static so it outlives this call.
    static char minTime[] = "--benchmark_min_time=0.01";
    char* smokeArguments[] = {argv[0], minTime};
    int smokeCount = 2;
    benchmark::Initialize(&smokeCount, smokeArguments);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

void CopyExampleMachine(const fs::path& root) {
  const fs::path example = fs::path(OVX_SOURCE_DIR) / "examples" / "machine";
  fs::copy(example, root, fs::copy_options::recursive);
  // The machine's description, its registry and the configuration file keep their own dates, as
  // on a machine where the agent has been running: a copy made a moment ago would be a file just
  // written, which every configuration load (the configuration file), every platform call (the
  // description) or every key opening (the registry) must check again.
  const fs::path configuration = fs::path("drives") / "C" / "ProgramData" / "Quorvex" / "QVAgent" / "data" / "persist" /
                                 "OVXConfig.xml";
  // Only these three files get the example's dates back; every other copied file keeps the time of
  // the copy.
  for (const fs::path& file : {configuration, fs::path("machine.json"), fs::path("registry.reg")}) {
    fs::last_write_time(root / file, fs::last_write_time(example / file));
  }
}

BenchMachine::BenchMachine() {
  // Reuse requires both a non-empty OVX_MACHINE and OVX_BENCH_CHILD. Without the second, even an
  // inherited root is ignored and a fresh copy is made.
  if (const char* inherited = std::getenv(kMachineVariable); inherited != nullptr && *inherited != '\0' &&
                                                              std::getenv("OVX_BENCH_CHILD") != nullptr) {
    root = inherited;
    return;
  }
  std::random_device random;
  // A random number keeps concurrent runs from sharing one directory.
  root = fs::temp_directory_path() / ("ovx-bench-" + std::to_string(random()));
  CopyExampleMachine(root);
  const fs::path agent = root / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent";
  // The libraries are linked under their DLL names into the agent folder, where the module looks
  // for them.
  fs::create_symlink(fs::path(OVX_BIN_DIR) / "libquillog.so", agent / "quillog.dll");
  fs::create_symlink(fs::path(OVX_BIN_DIR) / "libRelaybus.so", agent / "Relaybus.dll");
  // Setting the variable in this process passes it to every child started later.
  setenv(kMachineVariable, root.c_str(), 1);
  // Only the process that made the copy removes it, so a child that reused the root leaves it in
  // place.
  owner = true;
}

BenchMachine::~BenchMachine() {
  if (!owner) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ec);
}

BenchMachine& Machine() {
  // Made on first use and destroyed at exit, which removes the copy.
  static BenchMachine machine;
  return machine;
}

void StartDriver() {
  // Initialized once: later calls do nothing, and the driver lives until the process exits.
  static std::unique_ptr<platform::posix::ChildProcess> driver = [] {
    BenchMachine& machine = Machine();
    auto child = std::make_unique<platform::posix::ChildProcess>(
        fs::path(OVX_BIN_DIR) / "ovx-driver", std::vector<std::string>{"--machine", machine.root.string()},
        machine.root / "driver.out");
    WaitForServing(*child, "driver stand-in");
    return child;
  }();
}

void ServeNullDeviceIfAsked() {
  if (const char* socketPath = std::getenv(kNullDeviceVariable)) ServeNullDevice(socketPath);
}

void StartNullDevice() {
  static std::unique_ptr<platform::posix::ChildProcess> device = [] {
    BenchMachine& machine = Machine();
    fs::create_directories(machine.root / "devices");
    const fs::path socketPath = machine.root / "devices" / "OVXNULL.sock";
    // Re-runs this executable. With the variable set, its main serves the socket through
    // ServeNullDeviceIfAsked and never reaches the benchmarks.
    auto child = std::make_unique<platform::posix::ChildProcess>(
        fs::read_symlink("/proc/self/exe"), std::vector<std::string>{}, machine.root / "null-device.out",
        std::map<std::string, std::string>{{kNullDeviceVariable, socketPath.string()}});
    WaitForServing(*child, "null device");
    return child;
  }();
}

bool SendBare(const char16_t* device, std::uint32_t command, const std::vector<std::uint8_t>& bytes) {
  // One open, one control request and one close (through UniqueFile at scope end) per call. No
  // output buffer is passed.
  platform::UniqueFile handle(platform::CreateFileW(device, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                    nullptr, platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL,
                                                    nullptr));
  platform::DWORD returned = 0;
  // An empty request is sent as a null pointer with length 0.
  auto* data = bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
  return platform::DeviceIoControl(handle.get(), command, data, static_cast<platform::DWORD>(bytes.size()), nullptr,
                                   0, &returned, nullptr) != 0;
}

namespace {
// A positive count is used as given; 0 or below means 1 under the smoke run and 3 otherwise.
int RunsOrDefault(int runs) { return runs > 0 ? runs : Smoke() ? 1 : 3; }
}  // namespace

double Replay(const char16_t* device, const std::vector<PackedRequest>& requests, int runs) {
  return BestSeconds([&] {
    // Results are ignored; the whole sequence is timed as one run.
    for (const auto& request : requests) SendBare(device, request.command, request.bytes);
  }, RunsOrDefault(runs));
}

LogMark MarkLog() {
  struct stat status {};
  // A missing log gives {0, 0}, which LogLinesSince treats as "read the log from its start".
  if (::stat(Machine().ModuleLog().c_str(), &status) != 0) return {};
  return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size)};
}

namespace {
void AppendLines(const fs::path& path, std::uint64_t offset, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  // getline drops the line feed, so one is added back, also to a last line without one. An
  // unreadable file adds nothing.
  for (std::string line; std::getline(in, line);) lines.push_back(line + '\n');
}
}  // namespace

std::vector<std::string> LogLinesSince(const LogMark& mark) {
  std::vector<std::string> lines;
  const LogMark now = MarkLog();
  // A changed inode means the log was rotated. Example: mark {7, 500} and now inode 9 means
  // quillog.log.1 is read from byte 500 if its inode is 7, then the new log from 0. After two
  // rotations only the new log is read.
  if (mark.file != 0 && now.file != mark.file) {
    // Rotated meanwhile: the rest of the file we marked, then the new one from its start.
    fs::path rotated = Machine().ModuleLog();
    rotated += ".1";
    struct stat status {};
    if (::stat(rotated.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_ino) == mark.file) {
      AppendLines(rotated, mark.size, lines);
    }
    AppendLines(Machine().ModuleLog(), 0, lines);
    return lines;
  }
  AppendLines(Machine().ModuleLog(), mark.file != 0 ? mark.size : 0, lines);
  return lines;
}

double PlainWrites(const std::vector<std::string>& lines, int runs) {
  const fs::path path = Machine().root / "logs" / "plain-write-floor.log";
  const double best = BestSeconds([&] {
    // O_TRUNC gives each run an empty file, so every run writes the same amount.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (const auto& line : lines) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }, RunsOrDefault(runs));
  fs::remove(path);
  return best;
}

double ParseFloorUnheld(const std::string& document) {
  return BestSeconds([&] {
    pugi::xml_document parsed;
    // The parsed document is destroyed inside the timed lambda, so each run also times one
    // document's release.
    benchmark::DoNotOptimize(parsed.load_buffer(document.data(), document.size()));
  }, Smoke() ? 1 : 3);
}

// Each parse runs while the one before it is still held, and frees that one: from the third on,
// a parse reuses memory the allocator kept instead of pages it gave back to the system, however
// the heap was left before. Otherwise the floor at 100,000 keys moved by a hundred milliseconds
// with what the module had allocated before it (each page fault costs microseconds here).
double ParseFloor(const std::string& document) {
  std::unique_ptr<pugi::xml_document> held;
  double best = 1e9;
  // With four passes, the third and fourth parse while the previous document is still held.
  for (int i = 0; i < (Smoke() ? 1 : 4); ++i) {
    auto parsed = std::make_unique<pugi::xml_document>();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(parsed->load_buffer(document.data(), document.size()));
    held.reset();  // a parse is timed with one document's release, as before
    // The 1e9 start means the first pass always sets the best.
    best = std::min(best, Seconds(Clock::now() - start));
    held = std::move(parsed);
  }
  return best;
}

void LeanConfigurationLoad() {
  using namespace platform;
  WCHAR folder[260] = {};
  SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  for (const WCHAR* name : {u"OEMName", u"AgentName", u"Version"}) {
    HKEY key = nullptr;
    // The key is opened and closed once per value, three times in all, and failures are skipped.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      continue;
    }
    WCHAR buffer[1024] = {};
    DWORD type = 0;
    // One WCHAR is held back, so a value that fills the buffer still ends in a zero.
    DWORD size = sizeof(buffer) - sizeof(WCHAR);
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
  }

  // Where the file lies is known; its bytes are read once and parsed from the buffer.
  static const fs::path file = Machine().root / "drives" / "C" / "ProgramData" / "Quorvex" / "QVAgent" / "data" /
                               "persist" / "OVXConfig.xml";
  char bytes[16384];
  std::size_t length = 0;
  // A file larger than 16384 bytes is cut short there. A failed open leaves length 0, and the
  // parse yields an empty document.
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    for (ssize_t got; (got = ::read(fd, bytes + length, sizeof(bytes) - length)) > 0;) length += static_cast<std::size_t>(got);
    ::close(fd);
  }
  pugi::xml_document document;
  // pugixml converts the Latin-1 bytes to UTF-8 internally, which is why FromUtf8 follows.
  document.load_buffer(bytes, length, pugi::parse_default, pugi::encoding_latin1);
  // Missing elements give null nodes, whose attributes read as empty, so all three proxy values
  // are then deleted.
  const pugi::xml_node server = document.first_element_by_path("configuration/server", '/');
  const pugi::xml_node proxy = server.child("proxy");
  const std::u16string address = platform::FromUtf8(server.attribute("address").value());
  const std::u16string port = platform::FromUtf8(server.attribute("port").value());
  const std::u16string proxyAddress = platform::FromUtf8(proxy.attribute("address").value());
  const std::u16string proxyPort = platform::FromUtf8(proxy.attribute("port").value());
  const std::u16string proxyUser = platform::FromUtf8(proxy.attribute("username").value());

  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorvex\\QVAgent\\Config", 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  const auto set = [key](const WCHAR* name, const std::u16string& data) {
    // The size counts the terminator in bytes: u"true" is (4 + 1) * 2 = 10.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
  };
  set(u"MessagingServerAddress", address);
  set(u"MessagingServerPort", port);
  for (auto [name, data] : {std::pair{u"MessagingServerProxyAddress", &proxyAddress},
                            std::pair{u"MessagingServerProxyPort", &proxyPort},
                            std::pair{u"MessagingServerProxyUserName", &proxyUser}}) {
    // An empty proxy field removes the stored value instead of writing an empty string.
    if (data->empty()) {
      RegDeleteValueW(key, name);
    } else {
      set(name, *data);
    }
  }
  set(u"MessagingServerIsSSL", u"true");
  WCHAR modulePath[256] = {};
  GetModuleFileNameW(nullptr, modulePath, 256);
  std::u16string executable(modulePath);
  set(u"OVXExecutePath", executable.substr(0, executable.rfind(u'\\')));
  RegCloseKey(key);
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds of CPU used by the calling thread only, whatever other threads or processes use.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB. strtol skips the padding after the tag, and -1 means the field was not
    // found.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace bench
