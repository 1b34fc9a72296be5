// The thread's locale for tests that need a known ANSI code page on Windows.
#pragma once

// English (United States): the thread's ANSI code page becomes Windows-1252.
bool UseUnitedStatesEnglishThreadLocale();
