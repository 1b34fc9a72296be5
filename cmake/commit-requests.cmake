# ovx_commit: the packing of the target lists into driver requests (src/module/commit_requests.cpp).
# Its own library because both builds need it: the full build links it into the module, and the
# portable build (cmake/portable-only.cmake), which has no pugixml for the rest of src/module,
# tests it under Wine.
add_library(ovx_commit STATIC ${CMAKE_SOURCE_DIR}/src/module/commit_requests.cpp ${CMAKE_SOURCE_DIR}/src/module/targets.cpp)
target_include_directories(ovx_commit PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ovx_commit PUBLIC ovxplatform ovx_logging ovx_driver)
