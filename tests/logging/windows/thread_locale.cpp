// Kept apart from the test: <windows.h> and the platform's Win32-shaped names cannot share a file.
#include <windows.h>

#include "thread_locale.h"

bool UseUnitedStatesEnglishThreadLocale() {
  return ::SetThreadLocale(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT)) != FALSE;
}
