# The tests' shared pieces, for the full build (tests/CMakeLists.txt) and the portable build
# (cmake/portable-only.cmake). Both need fault injection (OVX_FAULT_INJECTION).

# ovx_test_support: a fresh machine per test. Elsewhere an emulated one made from a folder; on
# Windows the machine itself, with its registry set up under a test key.
if(WIN32)
  add_library(ovx_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_machine_win32.cpp)
  target_link_libraries(ovx_test_support PUBLIC ovxplatform_testing)
else()
  add_library(ovx_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_machine.cpp)
  target_link_libraries(ovx_test_support PUBLIC ovxplatform_posix)
endif()
target_include_directories(ovx_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(ovx_test_support PUBLIC ovxplatform ovxplatform_faults GTest::gtest
                      nlohmann_json::nlohmann_json)
target_compile_definitions(ovx_test_support PUBLIC OVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                           OVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# ovx_add_test(name SOURCES ... LIBS ...): one GoogleTest program, its cases registered with CTest.
function(ovx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ovx_test_support GTest::gtest_main GTest::gmock ${T_LIBS})
  if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
    return()
  endif()
  # Under Wine (the portable build sets up ovx_executable, ovx_fenced and the fixture "wine"):
  # every test program runs as the test machine's executable (its path is part of the contract),
  # one at a time (they share the Wine prefix's registry and drive C:).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
                        "${CMAKE_SOURCE_DIR}/cmake/run-under-wine.sh;--install-as;${ovx_executable}")
  # Cases found in the sources, so that the build runs nothing under Wine.
  gtest_add_tests(TARGET ${name} SOURCES ${T_SOURCES} TEST_LIST cases)
  set_tests_properties(${cases} PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine TIMEOUT 120)
  foreach(case IN LISTS cases)
    if(case IN_LIST ovx_fenced)
      set_tests_properties(${case} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()
