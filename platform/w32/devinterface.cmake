# Device interfaces under the system root: the entries that enabling an interface writes and
# that arrival and removal notifications report.
add_library(w32_devinterface STATIC ${CMAKE_CURRENT_LIST_DIR}/src/DeviceInterface.cpp)
target_link_libraries(w32_devinterface PUBLIC w32core PRIVATE w32internal)
target_link_libraries(w32 INTERFACE w32_devinterface)
