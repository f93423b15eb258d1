# The Windows version the stand-in reports (from the registry).
add_library(w32_version STATIC ${CMAKE_CURRENT_LIST_DIR}/src/Version.cpp)
target_link_libraries(w32_version PUBLIC w32core w32_registry)
target_link_libraries(w32 INTERFACE w32_version)
