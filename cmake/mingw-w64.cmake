# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix, whose
# std::thread and std::mutex work). Programs run under Wine through cmake/run-under-wine.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OVX_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${OVX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OVX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OVX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh)
