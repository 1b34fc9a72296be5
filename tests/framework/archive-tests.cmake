# The record's archive tests: included by tests/framework and by the MinGW build with the module
# library (cmake/portable-only.cmake).
ovx_add_test(framework_archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp LIBS ovx_framework)

# A library that archives records with its own copy of the framework, as the broker library
# does; framework_archive_peer_test exchanges records with it across the library boundary.
add_library(ovx_archive_peer SHARED ${CMAKE_CURRENT_LIST_DIR}/archive_peer.cpp)
target_link_libraries(ovx_archive_peer PRIVATE ovx_framework)
ovx_add_test(framework_archive_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_peer_test.cpp LIBS ovx_framework)
target_compile_definitions(framework_archive_peer_test PRIVATE
                           OVX_ARCHIVE_PEER="$<TARGET_FILE_NAME:ovx_archive_peer>")
add_dependencies(framework_archive_peer_test ovx_archive_peer)

# The Base64 block's vector path against its scalar path.
ovx_add_test(framework_base64_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_codec_test.cpp LIBS ovx_framework)
