#include "platform/agent/service.h"

#include <mutex>
#include <string>

#include "platform/agent/stop_request.h"
#include "windows_api.h"
// After <windows.h>: the process list.
#include <tlhelp32.h>

namespace platform::agent {
namespace {

// The one service this process runs (SERVICE_WIN32_OWN_PROCESS): the dispatcher calls back
// without a context.
struct ServiceRun {
  std::u16string name;
  std::chrono::milliseconds stopWait{0};
  const std::function<int()>* body = nullptr;
  int exitCode = 0;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;  // guards status and checkPoint
  SERVICE_STATUS status{};
};

ServiceRun* gRun = nullptr;

void Report(ServiceRun& run, DWORD state, DWORD waitHint = 0, int exitCode = 0) {
  std::lock_guard lock(run.mutex);
  run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  run.status.dwCurrentState = state;
  run.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  run.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  run.status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  run.status.dwWaitHint = waitHint;
  run.status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : run.status.dwCheckPoint + 1;
  ::SetServiceStatus(run.handle, &run.status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& run = *static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The program stops as it does for any stop request; the manager is told how long it may
      // take, and hears "stopped" when the program's body has returned.
      Report(run, SERVICE_STOP_PENDING, static_cast<DWORD>(run.stopWait.count()));
      RequestStop(OwnProcessId());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceRun& run = *gRun;
  run.handle = ::RegisterServiceCtrlHandlerExW(win32::Wide(run.name.c_str()), OnControl, &run);
  if (run.handle == nullptr) {
    run.exitCode = static_cast<int>(::GetLastError());
    return;
  }
  Report(run, SERVICE_RUNNING);
  run.exitCode = (*run.body)();
  Report(run, SERVICE_STOPPED, 0, run.exitCode);
}

// Whether the Service Control Manager (services.exe) started this process. Only then is the
// dispatcher asked: elsewhere it fails, on Windows at once, under Wine after waiting 10 s for a
// manager that never calls.
bool StartedByServiceManager() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: let the dispatcher decide
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
    }
  }
  bool byManager = !found;
  if (found) {
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        byManager = ::lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  ::CloseHandle(snapshot);
  return byManager;
}

}  // namespace

int RunAsServiceOrConsole(RunMode mode, const std::u16string& serviceName, std::chrono::milliseconds stopWait,
                          const std::function<int()>& body, const std::function<void(const std::string&)>& said) {
  if (mode == RunMode::kConsole || !StartedByServiceManager()) return body();
  // The stop event exists before any control can arrive, so that a stop that comes before the
  // program waits for one still counts.
  const std::u16string stopName = StopEventName(OwnProcessId());
  const HANDLE stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, win32::Wide(stopName.c_str()));
  ServiceRun run;
  run.name = serviceName;
  run.stopWait = stopWait;
  run.body = &body;
  gRun = &run;
  std::u16string name = serviceName;
  SERVICE_TABLE_ENTRYW table[] = {{win32::Wide(name.data()), ServiceMain}, {nullptr, nullptr}};
  int exitCode = 0;
  if (::StartServiceCtrlDispatcherW(table)) {
    exitCode = run.exitCode;
  } else {
    const DWORD error = ::GetLastError();
    // Not started by the Service Control Manager: a console program.
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      said("the service dispatcher cannot start (error " + std::to_string(error) + "); running from the console");
    }
    exitCode = body();
  }
  gRun = nullptr;
  if (stopEvent != nullptr) ::CloseHandle(stopEvent);
  return exitCode;
}

}  // namespace platform::agent
