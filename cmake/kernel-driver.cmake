# ovx.sys: the driver stand-in as a Windows kernel-mode driver (stand-ins/driver/windows). Not a
# CMake library: a driver takes none of the flags, runtime or start-up code of the build's
# programs. Built with clang for the MSVC target, the one compiler here whose C has structured
# exception handling (__try/__except, needed to copy a caller's buffer safely), on MinGW-w64's
# DDK headers (-fgnuc-version: they are written for GCC), and linked with lld-link against
# MinGW-w64's import library of ntoskrnl. The build fails when the driver imports anything but
# ntoskrnl.exe and hal.dll, or exports anything (scripts/check-driver-imports.sh).
find_program(OVX_CLANG clang REQUIRED)
find_program(OVX_LLD_LINK lld-link REQUIRED)
set(ovxd_sources ${CMAKE_SOURCE_DIR}/stand-ins/driver/windows/ovxd.c
                 ${CMAKE_SOURCE_DIR}/stand-ins/driver/windows/ovxd_rules.c)
set(ovxd_headers ${CMAKE_SOURCE_DIR}/stand-ins/driver/windows/ovxd_rules.h ${CMAKE_SOURCE_DIR}/src/driver/ovxd_contract.h)
set(ovxd_output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ovx.sys)
set(ovxd_objects_dir ${CMAKE_BINARY_DIR}/ovxd)
file(MAKE_DIRECTORY ${ovxd_objects_dir})
string(REGEX REPLACE "-posix$" "" ovxd_objdump "${CMAKE_C_COMPILER}")
string(REGEX REPLACE "gcc$" "objdump" ovxd_objdump "${ovxd_objdump}")
set(ovxd_mingw_root /usr/${OVX_MINGW_PREFIX})
set(ovxd_objects)
foreach(source IN LISTS ovxd_sources)
  get_filename_component(name ${source} NAME_WE)
  set(object ${ovxd_objects_dir}/${name}.obj)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${OVX_CLANG} --target=x86_64-pc-windows-msvc -fms-extensions -fgnuc-version=4.2.1 -std=c11 -O2
            -Wall -Wextra -Wshadow -Werror -isystem /usr/share/mingw-w64/include/ddk
            -isystem ${ovxd_mingw_root}/include -I${CMAKE_SOURCE_DIR}/src -D_AMD64_ -DNTDDI_VERSION=0x06010000
            -fno-stack-protector -mno-red-zone -c -o ${object} ${source}
    DEPENDS ${source} ${ovxd_headers}
    VERBATIM)
  list(APPEND ovxd_objects ${object})
endforeach()
add_custom_command(
  OUTPUT ${ovxd_output}
  COMMAND ${OVX_LLD_LINK} /nologo /driver /subsystem:native /entry:DriverEntry /nodefaultlib /base:0x140000000
          /dynamicbase /nxcompat /out:${ovxd_output} ${ovxd_objects} ${ovxd_mingw_root}/lib/libntoskrnl.a
          ${ovxd_mingw_root}/lib/libhal.a
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-driver-imports.sh ${ovxd_objdump} ${ovxd_output}
  DEPENDS ${ovxd_objects} ${CMAKE_SOURCE_DIR}/scripts/check-driver-imports.sh
  COMMENT "Building the kernel-mode driver ovx.sys"
  VERBATIM)
add_custom_target(ovxd_sys ALL DEPENDS ${ovxd_output})
