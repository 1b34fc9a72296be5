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

# The compiled libraries for Windows (Boost's pieces and pugixml, as CMake packages) that
# scripts/setup-windows-deps.sh builds: OVX_WINDOWS_DEPS (variable or environment) names their
# folder, by default the last one that script built; NONE builds without them.
if(NOT OVX_WINDOWS_DEPS AND DEFINED ENV{OVX_WINDOWS_DEPS})
  set(OVX_WINDOWS_DEPS "$ENV{OVX_WINDOWS_DEPS}")
endif()
if(NOT OVX_WINDOWS_DEPS)
  if(DEFINED ENV{OVX_WINDOWS_DEPS_CACHE})
    set(ovx_deps_cache "$ENV{OVX_WINDOWS_DEPS_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ovx_deps_cache "$ENV{XDG_CACHE_HOME}/ovx-windows-deps")
  else()
    set(ovx_deps_cache "$ENV{HOME}/.cache/ovx-windows-deps")
  endif()
  # Through the link, so that a build follows the script's next folder.
  if(EXISTS "${ovx_deps_cache}/current/.complete")
    set(OVX_WINDOWS_DEPS "${ovx_deps_cache}/current")
  else()
    set(OVX_WINDOWS_DEPS NONE)
  endif()
endif()
if(NOT OVX_WINDOWS_DEPS STREQUAL "NONE")
  # A build configured before against another folder (or the link pointing elsewhere then)
  # forgets the packages it found there, which it would otherwise keep using.
  file(REAL_PATH "${OVX_WINDOWS_DEPS}" ovx_deps_folder)
  if(NOT ovx_deps_folder STREQUAL "${OVX_WINDOWS_DEPS_FOUND_IN}")
    get_cmake_property(ovx_cached CACHE_VARIABLES)
    foreach(variable IN LISTS ovx_cached)
      if(variable MATCHES "^(Boost|boost_[A-Za-z0-9_]+|pugixml)_DIR$")
        unset(${variable} CACHE)
      endif()
    endforeach()
    set(OVX_WINDOWS_DEPS_FOUND_IN "${ovx_deps_folder}" CACHE INTERNAL "The folder the Windows libraries were found in")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH "${OVX_WINDOWS_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${OVX_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVX_WINDOWS_DEPS)
