// A call that a hardware fault (a bad pointer, say) ends instead of the process, where the
// compiler offers structured exception handling (MSVC's __try/__except). Elsewhere the call
// simply runs, and such a fault ends the process as any other would.
#pragma once

namespace platform {

// Runs call(context) and gives its result; false when a fault ended it.
#if defined(_MSC_VER)
inline constexpr bool kGuardedCallsSurviveFaults = true;
bool CallGuarded(bool (*call)(void* context), void* context);
#else
inline constexpr bool kGuardedCallsSurviveFaults = false;
inline bool CallGuarded(bool (*call)(void* context), void* context) { return call(context); }
#endif

}  // namespace platform
