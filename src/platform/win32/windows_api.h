// The one way <windows.h> enters the platform layer. Include it after every platform header:
// those declare Win32's constants (ERROR_SUCCESS, REG_SZ, TRUE, ...) as C++ names, which
// <windows.h> defines as macros, so that past this point the unqualified names are Windows' own.
// Inside namespace platform the platform's types (HKEY, DWORD, WIN32_FIND_DATAW, ...) hide
// Windows' types of the same name; the real calls and types are reached with "::". The same
// goes for the macros that name a type: inside the namespace HKEY_LOCAL_MACHINE is a platform::HKEY.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef UNICODE
#define UNICODE
#endif

#include <windows.h>
// After <windows.h>: the known folders (SHGetFolderPathW).
#include <shlobj.h>

#include <cstdint>
#include <type_traits>

namespace platform::win32 {

// WCHAR and wchar_t are both UTF-16 code units on Windows; only the type names differ.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

}  // namespace platform::win32
