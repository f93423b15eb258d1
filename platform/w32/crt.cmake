# The C runtime's wide entry point (w32_wmain, linked only by programs that define wmain).
add_library(w32_wmain STATIC ${CMAKE_CURRENT_LIST_DIR}/src/WMain.cpp)
target_link_libraries(w32_wmain PUBLIC w32core)
