#include "platform/device.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/machine.h"
#include "platform/text.h"
#include "unix_socket.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using posix::unixsocket::Fd;

// One open device handle: a connection to the device's server. Requests on one handle are
// answered in order, so concurrent calls on it take turns.
class DeviceObject final : public posix::KernelObject {
 public:
  explicit DeviceObject(Fd socket) : socket_(std::move(socket)) {}

  std::mutex mutex;
  bool broken = false;  // a request failed half-way: the stream is out of step
  int Socket() const { return socket_.get(); }

 private:
  Fd socket_;
};

constexpr std::size_t kMaxDeviceNameLength = 64;

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// NAME of \\.\NAME, or nothing when the text has another form. Device names are short words:
// anything that could climb out of the devices folder is no device name.
std::optional<WString> DeviceNameOf(WStringView fileName) {
  if (fileName.size() < 5 || !IsSeparator(fileName[0]) || !IsSeparator(fileName[1]) || fileName[2] != u'.' ||
      !IsSeparator(fileName[3])) {
    return std::nullopt;
  }
  return WString(fileName.substr(4));
}

bool ValidDeviceName(WStringView name) {
  if (name.empty() || name.size() > kMaxDeviceNameLength) return false;
  for (WCHAR c : name) {
    bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    bool digit = c >= u'0' && c <= u'9';
    if (!letter && !digit && c != u'_' && c != u'-') return false;
  }
  return true;
}

// Device names ignore case, as on Windows: the socket of another spelling of the name.
std::optional<fs::path> FindDeviceSocketIgnoringCase(const posix::Machine& machine, WStringView name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(machine.DevicesFolder(), ec)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".sock") continue;
    if (posix::EqualsIgnoreCase(FromUtf8(path.stem().string()), name)) return path;
  }
  return std::nullopt;
}

// A connection to the device's server; errno says why there is none.
Fd ConnectToDevice(const posix::Machine& machine, WStringView name) {
  // The name as written first: asking whether the socket is there before connecting would only
  // cost another system call.
  Fd socket = posix::unixsocket::Connect(machine.DeviceSocket(name));
  if (socket || errno != ENOENT) return socket;
  if (std::optional<fs::path> other = FindDeviceSocketIgnoringCase(machine, name)) {
    return posix::unixsocket::Connect(*other);
  }
  errno = ENOENT;
  return Fd();
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HANDLE CreateFileW(const WCHAR* fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/, void* /*securityAttributes*/,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  WStringView name = fileName != nullptr ? WStringView(fileName) : WStringView();
  if (auto e = faults::Take("CreateFileW", name)) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  if (fileName == nullptr || creationDisposition < CREATE_NEW || creationDisposition > 5) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The emulation has devices only; ordinary files are reached through the machine's folders.
  std::optional<WString> deviceName = DeviceNameOf(name);
  if (!deviceName) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<const posix::Machine> machine = posix::CurrentMachine();
  if (!machine || !ValidDeviceName(*deviceName)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Fd socket = ConnectToDevice(*machine, *deviceName);
  if (!socket) {
    // No socket, or a socket file nobody listens on: a driver that is not loaded.
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Whoever answers speaks for the kernel: only this user or root may.
  if (!posix::unixsocket::TrustedPeer(socket.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = posix::RegisterHandle(std::make_unique<DeviceObject>(std::move(socket)));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  if (auto e = faults::Take("DeviceIoControl")) return Fail(*e);
  auto* object = posix::LookupHandleAs<DeviceObject>(device);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Synchronous requests only; a count is needed to say how much came back.
  if (overlapped != nullptr || bytesReturned == nullptr || (inBuffer == nullptr && inBufferSize != 0) ||
      (outBuffer == nullptr && outBufferSize != 0) || inBufferSize > posix::kMaxDeviceTransfer ||
      outBufferSize > posix::kMaxDeviceTransfer) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *bytesReturned = 0;

  std::lock_guard lock(object->mutex);
  if (object->broken) return Fail(ERROR_GEN_FAILURE);
  const std::vector<std::uint8_t> request = posix::devicewire::EncodeRequest(
      ioControlCode, {static_cast<const std::uint8_t*>(inBuffer), inBufferSize}, outBufferSize);

  const int socket = object->Socket();
  std::uint8_t header[posix::devicewire::kAnswerHeadSize];
  if (!posix::unixsocket::WriteFull(socket, request.data(), request.size()) ||
      !posix::unixsocket::ReadFull(socket, header, sizeof header)) {
    object->broken = true;
    return Fail(ERROR_GEN_FAILURE);
  }
  const auto [status, outputLength] = *posix::devicewire::DecodeAnswerHead(header);
  if (outputLength > outBufferSize) {
    object->broken = true;
    return Fail(ERROR_GEN_FAILURE);
  }
  if (outputLength != 0 && !posix::unixsocket::ReadFull(socket, outBuffer, outputLength)) {
    object->broken = true;
    return Fail(ERROR_GEN_FAILURE);
  }
  *bytesReturned = outputLength;
  if (status != ERROR_SUCCESS) return Fail(status);
  return TRUE;
}

}  // namespace platform
