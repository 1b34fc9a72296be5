#include "raw_pipe_server.h"

#include <windows.h>
// After <windows.h>.
#include <psapi.h>
#include <sddl.h>

#include <thread>

#include "platform/agent/pipe_door.h"

namespace ovx::testing {

struct RawPipeServer::State {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  std::string answer;
  std::thread thread;

  // Overlapped I/O that gives up when the server is destroyed.
  bool Wait(OVERLAPPED& overlapped, BOOL started) {
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_PIPE_CONNECTED) return false;
    if (started || GetLastError() == ERROR_PIPE_CONNECTED) return true;
    const HANDLE waits[] = {overlapped.hEvent, stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
      return false;
    }
    DWORD done = 0;
    return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != FALSE;
  }

  void Serve() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = Wait(overlapped, ConnectNamedPipe(pipe, &overlapped));
    bool answered = false;
    char buffer[4096];
    while (ok) {
      ResetEvent(overlapped.hEvent);
      ok = Wait(overlapped, ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped));
      if (ok && !answered) {
        answered = true;
        ResetEvent(overlapped.hEvent);
        ok = Wait(overlapped, WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), nullptr, &overlapped));
      }
    }
    CloseHandle(overlapped.hEvent);
  }
};

RawPipeServer::RawPipeServer(const std::u16string& name, std::string answer) : state_(std::make_unique<State>()) {
  state_->answer = std::move(answer);
  state_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const std::u16string security = u"O:" + platform::agent::PipeDoorOwnAccount() + platform::agent::kPipeDoorAccess;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(security.c_str()),
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::u16string path = platform::agent::PipeDoorPath(name);
  state_->pipe = CreateNamedPipeW(reinterpret_cast<const wchar_t*>(path.c_str()), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64 * 1024, 64 * 1024, 0, &attributes);
  LocalFree(descriptor);
  if (state_->pipe != INVALID_HANDLE_VALUE) state_->thread = std::thread([state = state_.get()] { state->Serve(); });
}

RawPipeServer::~RawPipeServer() {
  SetEvent(state_->stop);
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->pipe != INVALID_HANDLE_VALUE) CloseHandle(state_->pipe);
  CloseHandle(state_->stop);
}

bool RawPipeServer::Created() const { return state_->pipe != INVALID_HANDLE_VALUE; }

std::size_t CommittedBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
    return 0;
  }
  return counters.PrivateUsage;
}

}  // namespace ovx::testing
