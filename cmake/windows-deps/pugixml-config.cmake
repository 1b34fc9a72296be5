# pugixml for MinGW-w64 (static), built by scripts/setup-windows-deps.sh from Debian's source
# package.
get_filename_component(_ovx_pugixml_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET pugixml::pugixml)
  add_library(pugixml::pugixml STATIC IMPORTED)
  set_target_properties(pugixml::pugixml PROPERTIES
    IMPORTED_LOCATION ${_ovx_pugixml_prefix}/lib/libpugixml.a
    INTERFACE_INCLUDE_DIRECTORIES ${_ovx_pugixml_prefix}/include)
endif()
set(pugixml_FOUND TRUE)
