# The portable build (OVX_PORTABLE_ONLY): the cross build for Windows with MinGW-w64. Debian ships
# no Boost, pugixml or GoogleTest compiled for that target, so this build takes only the pieces
# that need none of them compiled: the platform layer (its Win32 implementation) and its contract
# tests, the driver contract, the logger and its formatter, and the packing of commit requests.
# The stand-ins, the tools, the module library, the end-to-end tests and the benchmarks are left
# out. Tests run under Wine (cmake/run-under-wine.sh) as a CTest run; see docs/platform-calls.md.

find_package(Threads REQUIRED)

# Header-only libraries come from the host's include folder, but only they: adding the whole
# folder would put the host's C library ahead of the target's.
set(ovx_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ovx_host_headers})
foreach(library boost nlohmann CLI)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${library} ${ovx_host_headers}/${library} SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ovx_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ovx_host_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ovx_host_headers})

# Every program and library carries the compiler's runtime (libstdc++, libgcc, winpthread)
# inside it and imports Windows' DLLs only: a DLL's own dependencies are searched for from the
# executable's folder, and a process may already hold another program's libstdc++-6.dll.
if(MINGW)
  add_link_options(-static)
endif()

add_subdirectory(src/platform)
add_subdirectory(src/logging EXCLUDE_FROM_ALL)
add_subdirectory(src/driver EXCLUDE_FROM_ALL)
if(MINGW)
  include(${CMAKE_CURRENT_LIST_DIR}/kernel-driver.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/msvc-target.cmake)
endif()
# With the compiled libraries for Windows (scripts/setup-windows-deps.sh), the module library
# too; see cmake/windows-module.cmake.
if(OVX_WINDOWS_DEPS AND NOT OVX_WINDOWS_DEPS STREQUAL "NONE")
  set(ovx_windows_module_default ON)
else()
  set(ovx_windows_module_default OFF)
endif()
option(OVX_WINDOWS_MODULE "Build the module library (needs the libraries of scripts/setup-windows-deps.sh)"
       ${ovx_windows_module_default})
if(OVX_WINDOWS_MODULE)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-module.cmake)
else()
  # The commit requests' packing alone (src/module also holds the parts that need compiled Boost
  # and pugixml).
  include(${CMAKE_SOURCE_DIR}/cmake/commit-requests.cmake)
endif()

# The module library is not built here; its DLL entry routine is compiled all the same.
if(OVX_MODULE_ENTRY_SOURCES)
  add_library(ovx_module_entry OBJECT ${OVX_MODULE_ENTRY_SOURCES})
endif()

include(CTest)
# The tests need fault injection; a portable build without it builds the libraries only.
if(NOT BUILD_TESTING OR NOT OVX_FAULT_INJECTION)
  return()
endif()

# GoogleTest from Debian's sources, compiled with the same toolchain.
set(OVX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${OVX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
  # Its sources get this project's warning options; their warnings are not ours to fix.
  target_compile_options(${library} PRIVATE -w)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()
include(GoogleTest)

# Every test program runs as the test machine's executable, one at a time, in a prefix made
# afresh by the first test of the run (see ovx_add_test in cmake/test-support.cmake).
set(ovx_executable "C:\\Program Files\\Quorvex\\QVAgent\\QVAgentHost.exe")
add_test(NAME wine.prefix COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/fresh-wine-prefix.sh ${CMAKE_BINARY_DIR}/wine-prefix)
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine RESOURCE_LOCK wine)
add_test(NAME wine.stop
         COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/fresh-wine-prefix.sh ${CMAKE_BINARY_DIR}/wine-prefix stop)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine RESOURCE_LOCK wine)

# Cases that cannot hold on this run: tests/wine-fences.txt lists each, with its reason (what
# only the POSIX emulation has, or where Wine differs from Windows). Every other case runs.
# They show as "Disabled" in CTest's report.
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/wine-fences.txt ovx_fence_lines REGEX "^[A-Za-z]")
set(ovx_fenced)
foreach(line IN LISTS ovx_fence_lines)
  if(NOT line MATCHES "^([A-Za-z0-9_]+\\.[A-Za-z0-9_]+)[ \t]+[^ \t]")
    message(FATAL_ERROR "tests/wine-fences.txt: a case and its reason on one line, not: ${line}")
  endif()
  list(APPEND ovx_fenced ${CMAKE_MATCH_1})
endforeach()

include(${CMAKE_SOURCE_DIR}/cmake/test-support.cmake)

add_subdirectory(tests/platform)
ovx_add_test(driver_contract_test SOURCES ${CMAKE_SOURCE_DIR}/tests/driver/driver_contract_test.cpp
             LIBS ovx_driver_contract)
ovx_add_test(log_format_test SOURCES ${CMAKE_SOURCE_DIR}/tests/logging/log_format_test.cpp LIBS ovx_logging)
ovx_add_test(narrow_text_test SOURCES ${CMAKE_SOURCE_DIR}/tests/logging/windows/narrow_text_test.cpp
             ${CMAKE_SOURCE_DIR}/tests/logging/windows/thread_locale.cpp LIBS ovx_logging)
ovx_add_test(module_commit_pack_test SOURCES ${CMAKE_SOURCE_DIR}/tests/module/commit_pack_test.cpp LIBS ovx_commit)
ovx_add_test(module_registry_entry_list_test SOURCES ${CMAKE_SOURCE_DIR}/tests/module/registry_entry_list_test.cpp
             LIBS ovx_commit)

# The kernel-mode driver stand-in, installed as the service "ovx" in the run's prefix; its tests
# start and stop it themselves. The guarded call of the MSVC build, built for the MSVC target.
if(MINGW)
  add_test(NAME guarded_call_seh_test COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/run-under-wine.sh
                                              ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/guarded_call_seh_test.exe)
  set_tests_properties(guarded_call_seh_test PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine)
  add_test(NAME wine.driver COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/install-wine-driver.sh
                                    ${CMAKE_BINARY_DIR}/wine-prefix ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ovx.sys)
  set_tests_properties(wine.driver PROPERTIES FIXTURES_SETUP wine_driver FIXTURES_REQUIRED wine RESOURCE_LOCK wine)
  add_test(NAME wine.driver.stop COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/install-wine-driver.sh
                                         ${CMAKE_BINARY_DIR}/wine-prefix ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ovx.sys stop)
  set_tests_properties(wine.driver.stop PROPERTIES FIXTURES_CLEANUP wine_driver FIXTURES_REQUIRED wine
                       RESOURCE_LOCK wine)
  ovx_add_test(kernel_driver_test
               SOURCES ${CMAKE_SOURCE_DIR}/tests/driver/kernel_driver_test.cpp
                       ${CMAKE_SOURCE_DIR}/tests/driver/windows/kernel_driver_service.cpp
               LIBS ovx_driver_query ovx_driver)
  target_include_directories(kernel_driver_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/driver
                             ${CMAKE_SOURCE_DIR}/tests/driver/windows)
  add_dependencies(kernel_driver_test ovxd_sys)
  get_property(ovx_kernel_driver_cases DIRECTORY PROPERTY TESTS)
  list(FILTER ovx_kernel_driver_cases INCLUDE REGEX "^KernelDriver\\.")
  set_tests_properties(${ovx_kernel_driver_cases} PROPERTIES FIXTURES_REQUIRED "wine;wine_driver")
endif()
if(OVX_WINDOWS_MODULE)
  ovx_add_test(module_exports_test SOURCES ${CMAKE_SOURCE_DIR}/tests/module/module_exports_test.cpp)
  target_compile_definitions(module_exports_test PRIVATE OVX_MODULE_LIBRARY="$<TARGET_FILE_NAME:ovxhardening>")
  add_dependencies(module_exports_test ovxhardening)
  add_subdirectory(tests/stand-ins)
  # The end-to-end suite on Windows itself: the host, the module, the libraries it loads and the
  # kernel-mode driver, each case on a fresh agent folder with the driver started afresh.
  ovx_add_test(e2e_test SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/windows/host_service_test.cpp
                                ${CMAKE_SOURCE_DIR}/tests/support/agent_suite_win32.cpp
                                ${CMAKE_SOURCE_DIR}/tests/driver/windows/kernel_driver_service.cpp
               LIBS ovxplatform_agent relaybus_wire ovx_driver_query nlohmann_json::nlohmann_json)
  target_include_directories(e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/driver/windows)
  add_dependencies(e2e_test ovx-host ovxctl ovxhardening Relaybus quillog ovxd_sys)
  get_property(ovx_agent_cases DIRECTORY PROPERTY TESTS)
  list(FILTER ovx_agent_cases INCLUDE REGEX "^Agent(Service)?\\.")
  set_tests_properties(${ovx_agent_cases} PROPERTIES FIXTURES_REQUIRED "wine;wine_driver")
  include(${CMAKE_SOURCE_DIR}/tests/framework/archive-tests.cmake)
  # The host's own checks from a console, with a module whose answers the test chooses.
  add_library(fake_module SHARED ${CMAKE_SOURCE_DIR}/tests/e2e/fake_module.cpp)
  target_include_directories(fake_module PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/include)
  target_link_libraries(fake_module PRIVATE ovx_framework)
  ovx_add_test(host_program_test SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/windows/host_program_test.cpp LIBS ovxplatform_agent)
  target_compile_definitions(host_program_test PRIVATE OVX_FAKE_MODULE="$<TARGET_FILE_NAME:fake_module>")
  add_dependencies(host_program_test ovx-host fake_module Relaybus quillog)
endif()
