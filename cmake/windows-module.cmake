# The module library for Windows, in the MinGW build, with the compiled libraries that
# scripts/setup-windows-deps.sh builds (OVX_WINDOWS_DEPS, see cmake/mingw-w64.cmake): the module's
# sources as on Linux (src/xplat, framework, config, module), giving bin/ovxhardening.dll, and
# the agent's parts around it: the logging library bin/quillog.dll, the broker library
# bin/Relaybus.dll, the service host bin/ovx-host.exe and the control tool bin/ovxctl.exe.
find_package(Boost 1.74 REQUIRED COMPONENTS serialization thread date_time chrono)
find_package(pugixml CONFIG REQUIRED)
# One Boost.Thread for the host and the module library, beside the programs: the host's
# interrupt() of the module's thread must reach the module's interruptible waits, which needs
# one copy of Boost.Thread's state in the process. The module imports it from the host's folder
# (or its own) under the agent's own name, ovx_boost_thread.dll.
get_target_property(ovx_boost_thread_dll Boost::thread IMPORTED_LOCATION)
file(COPY ${ovx_boost_thread_dll} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
if(NOT TARGET PkgConfig::PUGIXML)
  add_library(PkgConfig::PUGIXML ALIAS pugixml::pugixml)
endif()

add_subdirectory(src/xplat)
add_subdirectory(src/framework)
add_subdirectory(src/config)
add_subdirectory(src/module)
# The stand-ins' shared log jobs, for quillog and the broker library.
add_subdirectory(stand-ins/kit)
add_subdirectory(stand-ins/quillog)
add_subdirectory(stand-ins/relaybus)
add_subdirectory(stand-ins/host)
# The control tool; it reads the kernel-mode driver through its state query (ovx_driver_query).
add_subdirectory(tools/ovxctl)

# Windows finds a library by its own name: the host loads ovxhardening.dll, the module loads
# LoadLibraryW(u"Relaybus") and LoadLibraryW(u"quillog"), which look for Relaybus.dll and
# quillog.dll; MinGW's default "lib" prefix would hide them.
set_target_properties(ovxhardening PROPERTIES PREFIX "")
