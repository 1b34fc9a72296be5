# The module library for Windows, in the MinGW build, with the compiled libraries that
# scripts/setup-windows-deps.sh builds (OVX_WINDOWS_DEPS, see cmake/mingw-w64.cmake): the module's
# sources as on Linux (src/xplat, framework, config, module), giving bin/ovxhardening.dll, and
# the agent's parts around it: the logging library bin/quillog.dll, the broker library
# bin/Relaybus.dll, the service host bin/ovx-host.exe and the control tool bin/ovxctl.exe.
find_package(Boost 1.74 REQUIRED COMPONENTS serialization thread date_time chrono)
find_package(pugixml CONFIG REQUIRED)
if(NOT TARGET PkgConfig::PUGIXML)
  add_library(PkgConfig::PUGIXML ALIAS pugixml::pugixml)
endif()

add_subdirectory(src/xplat)
add_subdirectory(src/framework)
add_subdirectory(src/config)
add_subdirectory(src/module)
add_subdirectory(stand-ins/quillog)
add_subdirectory(stand-ins/relaybus)
add_subdirectory(stand-ins/host)
# The control tool, with the reader of the driver stand-in's committed lists (the rest of
# stand-ins/driver is the emulation's driver).
if(NOT TARGET ovx_driver_state)
  add_library(ovx_driver_state STATIC ${CMAKE_SOURCE_DIR}/stand-ins/driver/committed_state.cpp)
  target_include_directories(ovx_driver_state PUBLIC ${CMAKE_SOURCE_DIR}/stand-ins/driver)
  target_link_libraries(ovx_driver_state PUBLIC nlohmann_json::nlohmann_json)
endif()
add_subdirectory(tools/ovxctl)

# Windows finds a library by its own name: the host loads ovxhardening.dll, the module loads
# LoadLibraryW(u"Relaybus") and LoadLibraryW(u"quillog"), which look for Relaybus.dll and
# quillog.dll; MinGW's default "lib" prefix would hide them.
set_target_properties(ovxhardening PROPERTIES PREFIX "")
