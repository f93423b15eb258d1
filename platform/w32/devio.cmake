# Device files: CreateFileW on \\.\<name>, DeviceIoControl and overlapped completion.
add_library(w32_devio STATIC ${CMAKE_CURRENT_LIST_DIR}/src/DeviceFile.cpp)
target_link_libraries(w32_devio PUBLIC w32core PRIVATE w32internal)
target_link_libraries(w32 INTERFACE w32_devio)
