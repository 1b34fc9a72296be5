// The module library's entry routine. Nothing is done on attach or detach: the module starts
// its work when the host calls Execute, never under the loader lock.
#include "windows_api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
