// The module's whole path to the kernel driver's device: the driver access interface, its
// Windows implementation, the command names, the driver's error texts, and DriverWriteHelper,
// the one call through which every request leaves the module.
#pragma once
#include <cstdint>

#include "driver/driver_contract.h"
#include "platform/types.h"

class CLogger;

class OVXDriverAccess {
 public:
  static constexpr std::uint32_t WAIT = ovxdriver::WAIT;
  static constexpr std::uint32_t INFO = ovxdriver::INFO;
  static constexpr std::uint32_t HARDEN_FILES = ovxdriver::HARDEN_FILES;
  static constexpr std::uint32_t REGISTER = ovxdriver::REGISTER;
  static constexpr std::uint32_t EXIT = ovxdriver::EXIT;
  static constexpr std::uint32_t RAISE_EVENT = ovxdriver::RAISE_EVENT;
  static constexpr std::uint32_t HARDEN_REGISTRY = ovxdriver::HARDEN_REGISTRY;
  static constexpr std::uint32_t COMMIT_REGISTRY_LIST = ovxdriver::COMMIT_REGISTRY_LIST;
  static constexpr std::uint32_t COMMIT_FILES_LIST = ovxdriver::COMMIT_FILES_LIST;
  static constexpr std::uint32_t UNREGISTER = ovxdriver::UNREGISTER;
  static constexpr std::uint32_t ACTIVATE = ovxdriver::ACTIVATE;
  static constexpr std::uint32_t DEACTIVATE = ovxdriver::DEACTIVATE;
  static constexpr std::uint32_t ENABLE_SECURE = ovxdriver::ENABLE_SECURE;
  static constexpr std::uint32_t DISABLE_SECURE = ovxdriver::DISABLE_SECURE;
  static constexpr std::uint32_t DRIVER_STATE = ovxdriver::DRIVER_STATE;
  static constexpr std::uint32_t HARDEN_DIRECTORY = ovxdriver::HARDEN_DIRECTORY;
  static constexpr std::uint32_t COMMIT_DIRECTORY_LIST = ovxdriver::COMMIT_DIRECTORY_LIST;

  // Slot order is fixed: destructor, open, close, command, write.
  virtual ~OVXDriverAccess() = default;
  // Opens the device unless it is open already.
  virtual bool open() = 0;
  // Closes the device if it is open; always true.
  virtual bool close() = 0;
  // Sends `code` with no input and no output buffer.
  virtual bool command(CLogger* logger, std::uint32_t code) = 0;
  // Sends `code` with the given buffers; `bytesReturned` (not null) receives the output count.
  virtual bool write(CLogger* logger, std::uint32_t code, void* input, std::uint32_t inputSize, void* output,
                     std::uint32_t outputSize, std::uint32_t* bytesReturned) = 0;
};

class WindowsDriver : public OVXDriverAccess {
 public:
  WindowsDriver() = default;
  WindowsDriver(const WindowsDriver&) = delete;
  WindowsDriver& operator=(const WindowsDriver&) = delete;
  ~WindowsDriver() override;

  bool open() override;
  bool close() override;
  bool command(CLogger* logger, std::uint32_t code) override;
  bool write(CLogger* logger, std::uint32_t code, void* input, std::uint32_t inputSize, void* output,
             std::uint32_t outputSize, std::uint32_t* bytesReturned) override;

 private:
  bool Control(CLogger* logger, std::uint32_t code, void* input, std::uint32_t inputSize, void* output,
               std::uint32_t outputSize, std::uint32_t* bytesReturned);

  platform::HANDLE device = nullptr;  // null while closed
};

// "OVXDriverAccess::HARDEN_FILES" and so on; "OVXDriverAccess::<undefined>" for other codes.
WString CommandName(std::uint32_t code);

// The text for the calling thread's last error, as the driver's failures are reported.
WString DriverErrorText();

// Opens the device, sends one request, closes the device. True when the driver accepted the
// request. Failures are logged when a logger is given.
bool DriverWriteHelper(CLogger* logger, std::uint32_t code, void* input, std::uint32_t inputSize);
