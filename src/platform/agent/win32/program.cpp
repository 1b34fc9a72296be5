#include "platform/agent/program.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "windows_api.h"

namespace platform::agent {
namespace {

// One argument as the runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

std::wstring Widen(const std::string& text) { return std::filesystem::path(text).wstring(); }

// This process's environment block with `added` set, sorted as Windows keeps it.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& added) {
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> variables(
      [](const std::wstring& a, const std::wstring& b) { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; });
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring text = entry;
      const auto equals = text.find(L'=', 1);
      if (equals == std::wstring::npos) continue;
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : added) variables[Widen(name)] = Widen(value);
  std::wstring result;
  for (const auto& [name, value] : variables) result += name + L"=" + value + L'\0';
  return result + L'\0';
}

}  // namespace

struct Program::State {
  PROCESS_INFORMATION process{};
  std::filesystem::path output;
};

Program::Program(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                 const std::filesystem::path& output, const std::map<std::string, std::string>& environment)
    : state_(std::make_unique<State>()) {
  state_->output = output;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + output.string());
  std::wstring commandLine = Quote(path.wstring());
  for (const auto& argument : arguments) commandLine += L" " + Quote(Widen(argument));
  std::wstring block = EnvironmentBlock(environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = file;
  startup.hStdError = file;
  const BOOL started = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &state_->process);
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!started) throw std::runtime_error("cannot start " + path.string() + " (error " + std::to_string(error) + ")");
}

Program::~Program() {
  if (Running()) {
    ::TerminateProcess(state_->process.hProcess, 255);
    ::WaitForSingleObject(state_->process.hProcess, 5000);
  }
  ::CloseHandle(state_->process.hThread);
  ::CloseHandle(state_->process.hProcess);
}

std::uint32_t Program::Pid() const { return state_->process.dwProcessId; }

bool Program::Running() const { return ::WaitForSingleObject(state_->process.hProcess, 0) == WAIT_TIMEOUT; }

std::optional<int> Program::Wait(std::chrono::milliseconds timeout) {
  if (::WaitForSingleObject(state_->process.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(state_->process.hProcess, &code);
  return static_cast<int>(code);
}

std::string Program::Output() const {
  std::ifstream in(state_->output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace platform::agent
