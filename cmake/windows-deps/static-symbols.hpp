// Included ahead of every source of the static Boost libraries built for Windows. A static
// library exports nothing: whatever links it decides its own exports. Boost's export marker is
// __declspec(dllexport) with MinGW-w64 even for static builds (it is written directly on some
// members, such as codecvt_null<wchar_t>'s), so it is emptied here, after Boost's configuration
// has defined it.
#include <boost/config.hpp>
#undef BOOST_SYMBOL_EXPORT
#define BOOST_SYMBOL_EXPORT
