// CallGuarded as the MSVC build has it (structured exception handling), built for the MSVC
// target with no C or C++ runtime library: a fault inside the call gives false, as the logger
// relies on to write its exception text instead of ending the process; anything else gives the
// call's own result. Prints one line per case and exits with the number of failures.
#include <windows.h>

#include "platform/guarded_call.h"

namespace {

struct Reading {
  const wchar_t* text;
};

// Reads a text to its end, as the formatter reads a %ws argument.
bool ReadsItsText(void* context) {
  const wchar_t* text = static_cast<Reading*>(context)->text;
  unsigned long length = 0;
  while (text[length] != L'\0') ++length;
  return length > 0;
}

bool DividesByZero(void* context) {
  volatile int zero = *static_cast<int*>(context);
  return 10 / zero == 1;
}

void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &written, nullptr);
}

}  // namespace

extern "C" int Start() {
  struct Case {
    const char* name;
    bool (*call)(void*);
    void* context;
    bool expected;
  };
  Reading text{L"text"};
  Reading empty{L""};
  Reading badPointer{reinterpret_cast<const wchar_t*>(16)};
  Reading kernelAddress{reinterpret_cast<const wchar_t*>(0xFFFFF80000000000ull)};
  int zero = 0;
  const Case cases[] = {
      {"a readable text gives the call's result (true)", ReadsItsText, &text, true},
      {"a readable text gives the call's result (false)", ReadsItsText, &empty, false},
      {"a bad string pointer is caught", ReadsItsText, &badPointer, false},
      {"a kernel address is caught", ReadsItsText, &kernelAddress, false},
      {"a division by zero is caught", DividesByZero, &zero, false},
  };
  static_assert(platform::kGuardedCallsSurviveFaults);
  int failures = 0;
  for (const Case& c : cases) {
    const bool passed = platform::CallGuarded(c.call, c.context) == c.expected;
    Say(passed ? "ok     " : "FAILED ");
    Say(c.name);
    Say("\n");
    if (!passed) ++failures;
  }
  ExitProcess(static_cast<UINT>(failures));
}
