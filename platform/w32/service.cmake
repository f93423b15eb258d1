# Services: the service control manager (configuration in the registry, run-time state under
# run/services/ of the system root, started services as detached processes) and the service
# side (dispatcher, control handlers, status reports, device events for a service).
add_library(w32_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/service/ServiceManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service/ServiceStart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service/ServiceStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service/ServiceDispatcher.cpp
)
# Device events reach a service through the device-notification watcher of w32_user.
target_link_libraries(w32_service PUBLIC w32core w32_registry PRIVATE w32internal w32_user)
target_link_libraries(w32 INTERFACE w32_service)

if(TAVORN_BUILD_TESTS)
  # A service program that the tests install, start and control (see its header comment).
  add_executable(w32_service_program ${CMAKE_CURRENT_LIST_DIR}/tests/ServiceProgram.cpp)
  target_link_libraries(w32_service_program PRIVATE w32 w32_user)
  tavorn_test(w32_service_tests w32
    ${CMAKE_CURRENT_LIST_DIR}/tests/ServiceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ChildProcess.cpp
    LIBS w32 w32_user)
  target_compile_definitions(w32_service_tests PRIVATE W32_SERVICE_PROGRAM="$<TARGET_FILE:w32_service_program>")
  add_dependencies(w32_service_tests w32_service_program)
endif()
