// registry_writer PREFIX COUNT: writes COUNT values PREFIX0, PREFIX1, ... (REG_DWORD, the value's
// number) under HKEY_LOCAL_MACHINE\Software\OvxTest of the machine OVX_MACHINE names, each with
// its own open, write and close, as separate processes of the agent would. Exit status 0 when
// every call succeeded.
#include <cstdio>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registry_writer PREFIX COUNT\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, platform::KEY_ALL_ACCESS,
                                &key) != platform::ERROR_SUCCESS) {
      return 1;
    }
    const std::u16string name = platform::FromUtf8(prefix + std::to_string(i));
    const platform::DWORD number = static_cast<platform::DWORD>(i);
    if (platform::RegSetValueExW(key, name.c_str(), 0, platform::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&number),
                                 sizeof number) != platform::ERROR_SUCCESS ||
        platform::RegCloseKey(key) != platform::ERROR_SUCCESS) {
      return 1;
    }
  }
  return 0;
}
