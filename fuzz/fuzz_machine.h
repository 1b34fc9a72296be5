// A throwaway emulated machine for the fuzz targets that need one: a private temporary folder
// with drive C:, the given registry and environment, and OVX_MACHINE pointing at it for the
// life of the process (a fuzz target's machine is never torn down while it runs).
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ovx::fuzzing {

class FuzzMachine {
 public:
  // `registryBody`: .reg lines after the header; `environmentJson`: the body of machine.json's
  // "environment" object.
  explicit FuzzMachine(const std::string& registryBody = {}, const std::string& environmentJson = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovx-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a machine folder");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "drives" / "C");
    std::filesystem::create_directories(root_ / "devices");
    std::filesystem::create_directories(root_ / "logs");
    std::ofstream(root_ / "machine.json")
        << "{\"drives\": {\"C\": {\"folder\": \"drives/C\", \"device\": \"\\\\Device\\\\HarddiskVolume2\"}},\n"
           " \"executable\": \"C:\\\\Agent\\\\host.exe\",\n"
           " \"environment\": {"
        << environmentJson << "}}\n";
    std::ofstream(root_ / "registry.reg", std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n" << registryBody;
    ::setenv("OVX_MACHINE", root_.c_str(), 1);
  }
  ~FuzzMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path DriveC() const { return root_ / "drives" / "C"; }

 private:
  std::filesystem::path root_;
};

}  // namespace ovx::fuzzing
