// TestMachine on Windows itself (the MinGW build, run under Wine): the machine is the real one,
// so the fixture sets up what the emulated machine would hold (registry keys, files at their
// Windows paths, the machine's environment) and takes away what it added when it ends. Run the
// tests on a throwaway machine or Wine prefix, one test program at a time.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/dynlib.h"
#include "platform/filesearch.h"
#include "platform/process.h"
#include "platform/text.h"
#include "registry_setup.h"
#include "test_machine.h"

namespace ovx::testing {
namespace {

// The variables of a fresh machine's environment, as the emulated one has them.
const std::pair<const char*, const char*> kMachineEnvironment[] = {
    {"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"windir", "C:\\Windows"}};

struct Added {
  std::vector<fs::path> paths;             // outermost new file or folder of each write
  std::vector<std::string> registryKeys;   // outermost new key of each import
  std::vector<std::string> readOnlyKeys;   // keys given a read-only access list
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;  // name, previous value
};

// One machine's additions per object; kept outside the header so that it stays the same on both.
std::vector<std::pair<const TestMachine*, Added>>& AllAdded() {
  static std::vector<std::pair<const TestMachine*, Added>> added;
  return added;
}

Added& AddedBy(const TestMachine* machine) {
  for (auto& [owner, added] : AllAdded()) {
    if (owner == machine) return added;
  }
  return AllAdded().emplace_back(machine, Added{}).second;
}

// Full access again for the keys given a read-only list, so that they can be removed.
void RestoreAccess(Added& added) {
  for (const auto& key : added.readOnlyKeys) platform::testing::SetKeyReadOnly(key, false);
  added.readOnlyKeys.clear();
}

std::optional<std::string> Variable(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

void Remember(const TestMachine* machine, const fs::path& path) {
  // The outermost part of the path that is not there yet.
  fs::path missing;
  for (fs::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p)) break;
    missing = p;
  }
  if (missing.empty()) return;  // replaced, not added: what was there before stays
  auto& paths = AddedBy(machine).paths;
  for (const fs::path& known : paths) {
    if (missing == known) return;
  }
  paths.push_back(missing);
}

}  // namespace

fs::path BinDir() {
  // The test runs from a copy of the build's bin folder: its own folder.
  platform::WCHAR path[platform::MAX_PATH] = {};
  platform::DWORD length = platform::GetModuleFileNameW(nullptr, path, platform::MAX_PATH);
  return fs::path(std::wstring(path, path + length)).parent_path();
}

void SetProcessVariable(const std::string& name, const char* value) {
  // The runtime updates the process's environment block as well as its own copy.
  _putenv_s(name.c_str(), value != nullptr ? value : "");
}

TestMachine::TestMachine() {
  std::random_device random;
  root_ = fs::temp_directory_path() / ("ovx-machine-" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(root_ / "logs");
  Added& added = AddedBy(this);
  for (const auto& [name, value] : kMachineEnvironment) {
    added.variables.emplace_back(name, Variable(name));
    SetProcessVariable(name, value);
  }
  if (auto previous = Variable("OVX_MACHINE")) {
    previous_ = *previous;
    hadPrevious_ = true;
  }
  SetProcessVariable("OVX_MACHINE", root_.string().c_str());
}

TestMachine::~TestMachine() {
  SetProcessVariable("OVX_MACHINE", hadPrevious_ ? previous_.c_str() : nullptr);
  auto& all = AllAdded();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->first != this) continue;
    Added& added = it->second;
    for (auto v = added.variables.rbegin(); v != added.variables.rend(); ++v) {
      SetProcessVariable(v->first, v->second ? v->second->c_str() : nullptr);
    }
    RestoreAccess(added);
    platform::testing::RemoveRegistryKeys(added.registryKeys);
    std::error_code ec;
    for (auto p = added.paths.rbegin(); p != added.paths.rend(); ++p) fs::remove_all(*p, ec);
    all.erase(it);
    break;
  }
  std::error_code ec;
  if (std::getenv("OVX_KEEP_MACHINES") == nullptr) fs::remove_all(root_, ec);
}

fs::path TestMachine::HostPath(const std::string& windowsPath) const {
  if (windowsPath.size() < 2 || windowsPath[1] != ':') throw std::invalid_argument("no drive: " + windowsPath);
  return fs::path(platform::FromUtf8(windowsPath));
}

void TestMachine::WriteFile(const std::string& windowsPath, const std::string& content) {
  fs::path path = HostPath(windowsPath);
  Remember(this, path);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void TestMachine::MakeFolder(const std::string& windowsPath) {
  fs::path path = HostPath(windowsPath);
  Remember(this, path);
  fs::create_directories(path);
}

void TestMachine::WriteRegistry(const std::string& regBody) {
  // The registry is replaced: what an earlier call added goes first.
  Added& added = AddedBy(this);
  RestoreAccess(added);
  platform::testing::RemoveRegistryKeys(added.registryKeys);
  added.registryKeys = platform::testing::ImportRegistryText(regBody);
  std::ofstream(root_ / "registry.reg", std::ios::binary) << "Windows Registry Editor Version 5.00\r\n\r\n" << regBody;
}

void TestMachine::DenyWriteAccess(const std::string& keyPath) {
  if (!platform::testing::SetKeyReadOnly(keyPath, true)) throw std::runtime_error("cannot restrict " + keyPath);
  AddedBy(this).readOnlyKeys.push_back(keyPath);
}

std::string TestMachine::ReadRegistry() const { return ReadFileText("registry.reg"); }

void TestMachine::InstallLibrary(const std::string& builtName, const std::string& windowsPath) {
  fs::path target = HostPath(windowsPath);
  Remember(this, target);
  fs::create_directories(target.parent_path());
  fs::copy_file(BinDir() / builtName, target, fs::copy_options::overwrite_existing);
}

std::string TestMachine::ReadFileText(const fs::path& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// ucrtbase's entry behind _vsnwprintf, and the options MSVC's headers pass it.
using CommonFormatter = int (*)(unsigned long long options, char16_t* buffer, std::size_t count,
                                const char16_t* format, void* locale, va_list arguments);
constexpr unsigned long long kLegacyNullTermination = 0x1;
constexpr unsigned long long kLegacyWideSpecifiers = 0x4;

using InvalidParameterHandler = void (*)(const char16_t*, const char16_t*, const char16_t*, unsigned, std::uintptr_t);
using SetInvalidParameterHandler = InvalidParameterHandler (*)(InvalidParameterHandler);

CommonFormatter g_commonFormatter = nullptr;

// A rejected format returns -1 instead of ending the process.
void IgnoreInvalidParameter(const char16_t*, const char16_t*, const char16_t*, unsigned, std::uintptr_t) {}

int CallRuntime(char16_t* buffer, std::size_t count, const char16_t* format, va_list arguments) {
  return g_commonFormatter(kLegacyWideSpecifiers | kLegacyNullTermination, buffer, count, format, nullptr, arguments);
}

}  // namespace

RuntimeFormatter RuntimeWideFormatter() {
  static const RuntimeFormatter formatter = []() -> RuntimeFormatter {
    platform::HMODULE runtime = platform::LoadLibraryW(u"ucrtbase.dll");
    if (runtime == nullptr) return nullptr;
    auto setHandler =
        platform::GetProcAddressAs<SetInvalidParameterHandler>(runtime, "_set_thread_local_invalid_parameter_handler");
    g_commonFormatter = platform::GetProcAddressAs<CommonFormatter>(runtime, "__stdio_common_vswprintf");
    if (setHandler == nullptr || g_commonFormatter == nullptr) return nullptr;
    setHandler(IgnoreInvalidParameter);
    return CallRuntime;
  }();
  return formatter;
}

bool RuntimeIsWine() {
  platform::HMODULE ntdll = platform::LoadLibraryW(u"ntdll.dll");
  return ntdll != nullptr && platform::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace ovx::testing
