#include "platform/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/environment.h"
#include "platform/posix/machine.h"
#include "platform/posix/modules.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Module {
  WString path;
  unsigned loads = 0;
};

struct Modules {
  std::mutex mutex;
  std::unordered_map<HMODULE, Module> loaded;
  std::optional<WString> dllDirectory;
};

Modules& State() {
  static auto* state = new Modules;  // outlives callers' statics that free libraries
  return *state;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool HasDrive(WStringView path) { return path.size() >= 2 && path[1] == u':'; }

// The system's naming rule: a file name without a dot gets ".dll"; a trailing dot means
// "exactly this name, no extension".
WString WithDefaultExtension(WStringView name) {
  std::size_t slash = name.find_last_of(u"\\/");
  WStringView file = slash == WStringView::npos ? name : name.substr(slash + 1);
  if (!file.empty() && file.back() == u'.') return WString(name.substr(0, name.size() - 1));
  if (file.find(u'.') == WStringView::npos) return WString(name) + u".dll";
  return WString(name);
}

WString Folder(WStringView path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == WStringView::npos ? WString() : WString(path.substr(0, slash));
}

// The folders a name without a drive is looked for in, in the system's standard order once a
// DLL directory may be set: the executable's folder, the DLL directory, the system folder, the
// Windows folder, then the folders of Path.
std::vector<WString> SearchFolders(const posix::Machine* machine) {
  std::vector<WString> folders;
  if (machine != nullptr && !machine->ExecutablePath().empty()) folders.push_back(Folder(machine->ExecutablePath()));
  {
    Modules& state = State();
    std::lock_guard lock(state.mutex);
    if (state.dllDirectory) folders.push_back(*state.dllDirectory);
  }
  folders.push_back(u"C:\\Windows\\System32");
  folders.push_back(u"C:\\Windows");
  if (auto path = posix::LookupVariable(u"Path")) {
    WStringView rest(*path);
    while (!rest.empty()) {
      std::size_t end = rest.find(u';');
      WStringView entry = rest.substr(0, end);
      rest = end == WStringView::npos ? WStringView() : rest.substr(end + 1);
      if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"') entry = entry.substr(1, entry.size() - 2);
      if (!entry.empty()) folders.emplace_back(entry);
    }
  }
  return folders;
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The host file a Windows name (or a host path) stands for, and the path recorded for it.
std::optional<std::pair<fs::path, WString>> Resolve(const WString& file) {
  if (file.front() == u'/') {
    fs::path host = ToUtf8(file);
    if (IsFile(host)) return std::make_pair(host, file);
    return std::nullopt;
  }
  auto machine = posix::CurrentMachine();
  if (machine == nullptr) return std::nullopt;
  auto tryPath = [&](const WString& windowsPath) -> std::optional<std::pair<fs::path, WString>> {
    auto host = machine->HostPath(windowsPath);
    if (host && IsFile(*host)) return std::make_pair(*host, windowsPath);
    return std::nullopt;
  };
  if (HasDrive(file)) return tryPath(file);
  if (IsSeparator(file.front())) return tryPath(posix::SystemDrive() + file);
  for (const WString& folder : SearchFolders(machine.get())) {
    WString candidate = folder;
    if (!candidate.empty() && !IsSeparator(candidate.back())) candidate += u'\\';
    if (auto found = tryPath(candidate + file)) return found;
  }
  return std::nullopt;
}

// Why a file could not be loaded, in the system's terms: something that is no library at all is
// a bad image; a library whose own dependencies are missing is a missing module; one whose
// imports are missing is a missing procedure.
DWORD LoadFailure(const fs::path& host, const char* message) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
  unsigned char magic[4] = {};
  ssize_t got = ::read(fd, magic, sizeof magic);
  ::close(fd);
  if (got != 4 || std::memcmp(magic, "\x7f" "ELF", 4) != 0) return ERROR_BAD_EXE_FORMAT;
  std::string text = message != nullptr ? message : "";
  if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (text.find("cannot open shared object file") != std::string::npos) return ERROR_MOD_NOT_FOUND;
  return ERROR_BAD_EXE_FORMAT;
}

bool IsLoaded(HMODULE module) {
  Modules& state = State();
  std::lock_guard lock(state.mutex);
  return state.loaded.count(module) != 0;
}

}  // namespace

namespace posix {

std::optional<WString> LoadedModulePath(HMODULE module) {
  Modules& state = State();
  std::lock_guard lock(state.mutex);
  auto found = state.loaded.find(module);
  if (found == state.loaded.end()) return std::nullopt;
  return found->second.path;
}

}  // namespace posix

namespace {

HMODULE Load(const WCHAR* fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WString file = *fileName != 0 ? WithDefaultExtension(fileName) : WString();
  auto found = file.empty() ? std::nullopt : Resolve(file);
  if (!found) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const auto& [host, path] = *found;
  void* library = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    SetLastError(LoadFailure(host, ::dlerror()));
    return nullptr;
  }
  auto* module = static_cast<HMODULE>(library);
  Modules& state = State();
  std::lock_guard lock(state.mutex);
  Module& entry = state.loaded[module];
  if (entry.loads++ == 0) entry.path = path;
  return module;
}

}  // namespace

HMODULE LoadLibraryW(const WCHAR* fileName) {
  if (auto e = faults::Take("LoadLibraryW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    SetLastError(*e);
    return nullptr;
  }
  return Load(fileName);
}

HMODULE LoadLibraryExW(const WCHAR* fileName, HANDLE file, DWORD flags) {
  if (auto e = faults::Take("LoadLibraryExW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    SetLastError(*e);
    return nullptr;
  }
  if (file != nullptr || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A library of the emulated machine finds its own dependencies through its run path,
  // wherever it lies: the flag changes nothing here.
  return Load(fileName);
}

BOOL SetDllDirectoryW(const WCHAR* pathName) {
  if (auto e = faults::Take("SetDllDirectoryW", pathName != nullptr ? WStringView(pathName) : WStringView())) {
    SetLastError(*e);
    return FALSE;
  }
  // The directory is one folder, never a list.
  if (pathName != nullptr && WStringView(pathName).find(u';') != WStringView::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Modules& state = State();
  std::lock_guard lock(state.mutex);
  if (pathName == nullptr || *pathName == 0) {
    state.dllDirectory.reset();
  } else {
    state.dllDirectory = WString(pathName);
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  // Names below 0x10000 are ordinals, not texts.
  const bool isOrdinal = reinterpret_cast<std::uintptr_t>(procName) < 0x10000;
  const WString name = isOrdinal ? WString() : FromUtf8(procName);
  if (auto e = faults::Take("GetProcAddress", name)) {
    SetLastError(*e);
    return nullptr;
  }
  // The null module is the executable, which exports nothing on this platform.
  if (module != nullptr && !IsLoaded(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (module == nullptr || isOrdinal) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = ::dlsym(module, procName);
  // dlsym also finds what the library's own dependencies define; a DLL exports only its own.
  link_map* owner = nullptr;
  link_map* self = nullptr;
  Dl_info info{};
  if (symbol == nullptr || ::dlinfo(module, RTLD_DI_LINKMAP, &self) != 0 ||
      ::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != self) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  FARPROC function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

BOOL FreeLibrary(HMODULE module) {
  if (auto e = faults::Take("FreeLibrary")) {
    SetLastError(*e);
    return FALSE;
  }
  {
    Modules& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.loaded.find(module);
    if (found == state.loaded.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (--found->second.loads == 0) state.loaded.erase(found);
  }
  ::dlclose(module);
  return TRUE;
}

}  // namespace platform
