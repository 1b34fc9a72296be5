# What only the MSVC build compiles, built here with clang for the MSVC target (the one compiler
# here with structured exception handling) on MinGW-w64's C headers and libstdc++'s headers
# (no MSVC headers or libraries exist on this machine), linked with lld-link against MinGW-w64's
# import libraries and no runtime library: src/platform/win32/guarded_call_seh.cpp and its test,
# run under Wine as the test guarded_call_seh_test.
find_program(OVX_CLANGXX clang++ REQUIRED)
find_program(OVX_LLD_LINK lld-link REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include/c++ OUTPUT_VARIABLE ovx_libstdcxx_headers
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ovx_mingw_root /usr/${OVX_MINGW_PREFIX})
# -fgnuc-version: MinGW-w64's headers empty __attribute__ for compilers that are not GCC;
# gnu++20: libstdc++'s configuration refuses a strict mode it was not built for.
set(OVX_MSVC_TARGET_FLAGS
    --target=x86_64-pc-windows-msvc -fms-extensions -fms-compatibility -fms-compatibility-version=19.38
    -fgnuc-version=4.2.1 -DUSE___UUIDOF=0 -std=gnu++20 -Wall -Wextra -Werror -nostdinc++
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
