#include "test_machine.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace ovx::testing {

fs::path BinDir() { return fs::path(OVX_BIN_DIR); }

void SetProcessVariable(const std::string& name, const char* value) {
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

TestMachine::TestMachine() {
  std::random_device random;
  root_ = fs::temp_directory_path() / ("ovx-machine-" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(root_ / "drives" / "C" / "Windows" / "System32");
  fs::create_directories(root_ / "drives" / "C" / "ProgramData");
  fs::create_directories(root_ / "drives" / "D");
  fs::create_directories(root_ / "devices");
  fs::create_directories(root_ / "logs");
  nlohmann::json machine = {
      {"drives",
       {{"C", {{"folder", "drives/C"}, {"device", "\\Device\\HarddiskVolume2"}}},
        {"D", {{"folder", "drives/D"}, {"device", "\\Device\\HarddiskVolume3"}}}}},
      {"executable", "C:\\Program Files\\Quorvex\\QVAgent\\QVAgentHost.exe"},
      {"environment", {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"windir", "C:\\Windows"}}},
  };
  std::ofstream(root_ / "machine.json") << machine.dump(2);
  // Owner-only, as scripts/make-machine.sh makes a machine: its files hold the agent's secrets.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::permissions(root_, fs::perms::owner_all);
  WriteRegistry("");
  if (const char* previous = std::getenv("OVX_MACHINE")) {
    previous_ = previous;
    hadPrevious_ = true;
  }
  setenv("OVX_MACHINE", root_.c_str(), 1);
}

TestMachine::~TestMachine() {
  if (hadPrevious_) {
    setenv("OVX_MACHINE", previous_.c_str(), 1);
  } else {
    unsetenv("OVX_MACHINE");
  }
  std::error_code ec;
  if (std::getenv("OVX_KEEP_MACHINES") == nullptr) fs::remove_all(root_, ec);
}

fs::path TestMachine::HostPath(const std::string& windowsPath) const {
  if (windowsPath.size() < 2 || windowsPath[1] != ':') throw std::invalid_argument("no drive: " + windowsPath);
  fs::path result = root_ / "drives" / std::string(1, static_cast<char>(std::toupper(windowsPath[0])));
  std::string rest = windowsPath.substr(2);
  std::stringstream parts(rest);
  std::string part;
  while (std::getline(parts, part, '\\')) {
    if (!part.empty()) result /= part;
  }
  return result;
}

void TestMachine::WriteFile(const std::string& windowsPath, const std::string& content) {
  fs::path path = HostPath(windowsPath);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void TestMachine::MakeFolder(const std::string& windowsPath) { fs::create_directories(HostPath(windowsPath)); }

void TestMachine::WriteRegistry(const std::string& regBody) {
  fs::path temp = root_ / "registry.reg.new";
  std::ofstream(temp, std::ios::binary) << "Windows Registry Editor Version 5.00\r\n\r\n" << regBody;
  fs::rename(temp, root_ / "registry.reg");
}

std::string TestMachine::ReadRegistry() const {
  std::string bytes = ReadFileText("registry.reg");
  // The emulation writes the file back as the registry editor does, in UTF-16LE with a BOM.
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return platform::ToUtf8(text);
  }
  return bytes;
}

void TestMachine::InstallLibrary(const std::string& builtName, const std::string& windowsPath) {
  fs::path target = HostPath(windowsPath);
  fs::create_directories(target.parent_path());
  fs::remove(target);
  fs::create_symlink(BinDir() / builtName, target);
}

std::string TestMachine::ReadFileText(const fs::path& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void TestMachine::DenyWriteAccess(const std::string& keyPath) {
  nlohmann::json machine = nlohmann::json::parse(std::ifstream(root_ / "machine.json"));
  machine["readOnlyKeys"].push_back(keyPath);
  std::ofstream(root_ / "machine.json") << machine.dump(2);
}

RuntimeFormatter RuntimeWideFormatter() { return nullptr; }

bool RuntimeIsWine() { return false; }

}  // namespace ovx::testing
