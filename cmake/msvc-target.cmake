# What only the MSVC build compiles, built here with clang for the MSVC target (the one compiler
# here with structured exception handling) on MinGW-w64's C headers and libstdc++'s headers
# (no MSVC headers or libraries exist on this machine), linked with lld-link against MinGW-w64's
# import libraries and no runtime library: src/platform/win32/guarded_call_seh.cpp and its test,
# run under Wine as the test guarded_call_seh_test; and a syntax-only pass over the sources of
# the Win32 layer and (with the Windows libraries) the module's, as MSVC would build them
# (no fault injection), so that code only MSVC compiles is checked before a Windows machine
# sees it. What the pass cannot show: MSVC's own front end and its C++ library (the headers
# here are libstdc++'s), and anything at link time.
find_program(OVX_CLANGXX clang++ REQUIRED)
find_program(OVX_LLD_LINK lld-link REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include/c++ OUTPUT_VARIABLE ovx_libstdcxx_headers
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ovx_mingw_root /usr/${OVX_MINGW_PREFIX})
# -fgnuc-version: MinGW-w64's headers empty __attribute__ for compilers that are not GCC;
# __declspec as a macro: they declare the C runtime's imported data only when it is one;
# gnu++20: libstdc++'s configuration refuses a strict mode it was not built for.
set(OVX_MSVC_TARGET_FLAGS
    --target=x86_64-pc-windows-msvc -fms-extensions -fms-compatibility -fms-compatibility-version=19.38
    -fgnuc-version=4.2.1 -D__declspec=__declspec -DUSE___UUIDOF=0 -std=gnu++20 -Wall -Wextra -Werror -nostdinc++
    -isystem ${ovx_libstdcxx_headers} -isystem ${ovx_libstdcxx_headers}/${OVX_MINGW_PREFIX}
    -isystem ${ovx_mingw_root}/include -include ${CMAKE_CURRENT_LIST_DIR}/msvc-target/shell-uuids.h)

set(ovx_seh_dir ${CMAKE_BINARY_DIR}/msvc-target)
file(MAKE_DIRECTORY ${ovx_seh_dir})
set(ovx_seh_test ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/guarded_call_seh_test.exe)
set(ovx_seh_objects)
foreach(source ${CMAKE_SOURCE_DIR}/src/platform/win32/guarded_call_seh.cpp
               ${CMAKE_SOURCE_DIR}/tests/platform/guarded_call_seh_test.cpp)
  get_filename_component(name ${source} NAME_WE)
  set(object ${ovx_seh_dir}/${name}.obj)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${OVX_CLANGXX} ${OVX_MSVC_TARGET_FLAGS} -O1 -I${CMAKE_SOURCE_DIR}/src/platform/include -c -o ${object}
            ${source}
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/src/platform/include/platform/guarded_call.h
    VERBATIM)
  list(APPEND ovx_seh_objects ${object})
endforeach()
add_custom_command(
  OUTPUT ${ovx_seh_test}
  COMMAND ${OVX_LLD_LINK} /nologo /subsystem:console /entry:Start /nodefaultlib /out:${ovx_seh_test}
          ${ovx_seh_objects} ${ovx_mingw_root}/lib/libkernel32.a
  DEPENDS ${ovx_seh_objects}
  COMMENT "Building guarded_call_seh_test.exe for the MSVC target"
  VERBATIM)
add_custom_target(guarded_call_seh_test ALL DEPENDS ${ovx_seh_test})

# The syntax-only pass: one stamp per source, so that the build runs them side by side.
file(GLOB ovx_msvc_syntax_sources ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp
     ${CMAKE_SOURCE_DIR}/src/platform/common/text.cpp)
set(ovx_msvc_syntax_includes -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/src/platform/include
                             -I${CMAKE_SOURCE_DIR}/src/platform/faults/include)
if(OVX_WINDOWS_DEPS AND NOT OVX_WINDOWS_DEPS STREQUAL "NONE")
  file(GLOB ovx_msvc_module_sources
       ${CMAKE_SOURCE_DIR}/src/module/*.cpp ${CMAKE_SOURCE_DIR}/src/framework/*.cpp ${CMAKE_SOURCE_DIR}/src/config/*.cpp
       ${CMAKE_SOURCE_DIR}/src/xplat/*.cpp ${CMAKE_SOURCE_DIR}/src/logging/*.cpp ${CMAKE_SOURCE_DIR}/src/driver/*.cpp)
  list(APPEND ovx_msvc_syntax_sources ${ovx_msvc_module_sources})
  list(APPEND ovx_msvc_syntax_includes -isystem ${OVX_WINDOWS_DEPS}/include)
endif()
list(APPEND ovx_msvc_syntax_includes -isystem ${ovx_host_headers})
set(ovx_msvc_syntax_stamps)
foreach(source IN LISTS ovx_msvc_syntax_sources)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
  string(REPLACE "/" "_" stamp_name "${relative}")
  set(stamp ${ovx_seh_dir}/syntax/${stamp_name}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${OVX_CLANGXX} ${OVX_MSVC_TARGET_FLAGS} -fsyntax-only ${ovx_msvc_syntax_includes}
            -DOVX_FAULT_INJECTION=0 -DBOOST_ALL_NO_LIB -MD -MT ${stamp} -MF ${stamp}.d ${source}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${source}
    DEPFILE ${stamp}.d
    COMMENT "Checking ${relative} for the MSVC target"
    VERBATIM)
  list(APPEND ovx_msvc_syntax_stamps ${stamp})
endforeach()
file(MAKE_DIRECTORY ${ovx_seh_dir}/syntax)
add_custom_target(msvc_target_syntax ALL DEPENDS ${ovx_msvc_syntax_stamps})
