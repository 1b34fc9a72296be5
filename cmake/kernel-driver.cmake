# ovx.sys: the driver stand-in as a Windows kernel-mode driver (stand-ins/driver/windows), built
# with MinGW-w64's C compiler, its DDK headers and libntoskrnl. Not a CMake library: a driver
# takes none of the flags, runtime or start-up code of the build's programs. The build fails
# when it imports anything but ntoskrnl.exe and hal.dll (scripts/check-driver-imports.sh).
set(ovxd_sources ${CMAKE_SOURCE_DIR}/stand-ins/driver/windows/ovxd.c
                 ${CMAKE_SOURCE_DIR}/stand-ins/driver/windows/ovxd_rules.c)
set(ovxd_headers ${CMAKE_SOURCE_DIR}/stand-ins/driver/windows/ovxd_rules.h ${CMAKE_SOURCE_DIR}/src/driver/ovxd_contract.h)
set(ovxd_output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ovx.sys)
string(REGEX REPLACE "-posix$" "" ovxd_objdump "${CMAKE_C_COMPILER}")
string(REGEX REPLACE "gcc$" "objdump" ovxd_objdump "${ovxd_objdump}")
add_custom_command(
  OUTPUT ${ovxd_output}
  COMMAND ${CMAKE_C_COMPILER} -std=gnu11 -O2 -Wall -Wextra -Wpedantic -Wshadow -Werror
          -I/usr/share/mingw-w64/include/ddk -I${CMAKE_SOURCE_DIR}/src -D_AMD64_ -DNTDDI_VERSION=0x06010000
          -fno-stack-protector -fno-asynchronous-unwind-tables -mno-red-zone -shared -nostdlib -nostartfiles
          -Wl,--subsystem,native -Wl,--image-base,0x140000000 -Wl,--dynamicbase -Wl,--nxcompat
          -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 -Wl,--entry,DriverEntry
          -o ${ovxd_output} ${ovxd_sources} -lntoskrnl -lhal -lgcc
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-driver-imports.sh ${ovxd_objdump} ${ovxd_output}
  DEPENDS ${ovxd_sources} ${ovxd_headers} ${CMAKE_SOURCE_DIR}/scripts/check-driver-imports.sh
  COMMENT "Building the kernel-mode driver ovx.sys"
  VERBATIM)
add_custom_target(ovxd_sys ALL DEPENDS ${ovxd_output})
