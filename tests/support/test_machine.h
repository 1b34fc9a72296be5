// A fresh emulated Windows machine for one test: a temporary folder with two drives
// (C: \Device\HarddiskVolume2, D: \Device\HarddiskVolume3), an empty registry, and
// OVX_MACHINE pointing at it until the object is destroyed.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace ovx::testing {

namespace fs = std::filesystem;

// How often part stands in text, overlaps counted: log lines that must appear a given number of times.
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++count;
  return count;
}

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const fs::path& Root() const { return root_; }
  // Host path of a Windows path on drive C: or D: ("C:\\Data\\a.txt").
  fs::path HostPath(const std::string& windowsPath) const;
  // Creates a file (and its folders) at a Windows path.
  void WriteFile(const std::string& windowsPath, const std::string& content = {});
  void MakeFolder(const std::string& windowsPath);

  // Replaces the registry with the given .reg text (the header line is added).
  void WriteRegistry(const std::string& regBody);
  // Gives a key of the registry (as a .reg section names it, "HKEY_LOCAL_MACHINE\\A\\B") an
  // access list that grants reading alone: opening it for more fails with ERROR_ACCESS_DENIED.
  void DenyWriteAccess(const std::string& keyPath);
  // The registry file's text in UTF-8, whichever encoding the file has.
  std::string ReadRegistry() const;

  // Puts a built library (from the build's bin folder, e.g. "libRelaybus.so") at a Windows
  // path of the machine, as the agent's installer would ("C:\\Agent\\Relaybus.dll").
  void InstallLibrary(const std::string& builtName, const std::string& windowsPath);

  // The text written so far to the machine's event log, debugger output, or a file in it.
  std::string ReadFileText(const fs::path& relative) const;

 private:
  fs::path root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The .reg line that opens a key under HKEY_LOCAL_MACHINE, without its line break:
// MachineKeyLine(kAgentKey) for the agent key's section.
inline std::string MachineKeyLine(std::u16string_view keyPath) {
  return "[HKEY_LOCAL_MACHINE\\" + platform::ToUtf8(keyPath) + "]";
}

// Folder of the built programs and libraries.
fs::path BinDir();

// Sets a variable of this process's environment, or removes it when `value` is null.
void SetProcessVariable(const std::string& name, const char* value);

// Windows' C runtime's _vsnwprintf, as MSVC's headers call it (ucrtbase, legacy wide specifiers),
// where the machine has that runtime; null on the emulated machine. It returns the characters
// written, or -1 when the runtime rejects the format.
using RuntimeFormatter = int (*)(char16_t* buffer, std::size_t count, const char16_t* format, va_list arguments);
RuntimeFormatter RuntimeWideFormatter();
// Whether that runtime is Wine's.
bool RuntimeIsWine();

}  // namespace ovx::testing
