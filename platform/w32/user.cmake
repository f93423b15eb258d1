# Windows without pixels (classes, windows, message queues, timers, FindWindowW and messages
# across processes, device-interface notifications), console control handlers and the
# program's module.
add_library(w32_user STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/user/WindowClass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/Window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/MessageQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/Timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/WindowServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/DeviceNotification.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/Console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/user/Module.cpp
)
target_link_libraries(w32_user PUBLIC w32core w32_devinterface PRIVATE w32internal)

if(TAVORN_BUILD_TESTS)
  set(W32_USER_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests)
  # Child processes of the cross-process tests.
  add_executable(w32_window_host ${W32_USER_TESTS}/WindowHost.cpp)
  target_link_libraries(w32_window_host PRIVATE w32 w32_user)
  add_executable(w32_console_child ${W32_USER_TESTS}/ConsoleChild.cpp)
  target_link_libraries(w32_console_child PRIVATE w32 w32_user)

  tavorn_test(w32_window_tests w32 ${W32_USER_TESTS}/WindowTest.cpp LIBS w32 w32_user)
  tavorn_test(w32_message_tests w32 ${W32_USER_TESTS}/MessageTest.cpp LIBS w32 w32_user)
  tavorn_test(w32_device_notification_tests w32 ${W32_USER_TESTS}/DeviceNotificationTest.cpp LIBS w32 w32_user)
  tavorn_test(w32_module_tests w32 ${W32_USER_TESTS}/ModuleTest.cpp LIBS w32 w32_user)
  tavorn_test(w32_window_process_tests w32 ${W32_USER_TESTS}/CrossProcessWindowTest.cpp
              ${W32_USER_TESTS}/ChildProcess.cpp LIBS w32 w32_user)
  target_compile_definitions(w32_window_process_tests PRIVATE W32_WINDOW_HOST="$<TARGET_FILE:w32_window_host>")
  add_dependencies(w32_window_process_tests w32_window_host)
  tavorn_test(w32_send_timeout_tests w32 ${W32_USER_TESTS}/SendMessageTimeoutTest.cpp
              ${W32_USER_TESTS}/ChildProcess.cpp LIBS w32 w32_user)
  target_compile_definitions(w32_send_timeout_tests PRIVATE W32_WINDOW_HOST="$<TARGET_FILE:w32_window_host>")
  add_dependencies(w32_send_timeout_tests w32_window_host)
  tavorn_test(w32_console_tests w32 ${W32_USER_TESTS}/ConsoleTest.cpp ${W32_USER_TESTS}/ChildProcess.cpp
              LIBS w32 w32_user)
  target_compile_definitions(w32_console_tests PRIVATE W32_CONSOLE_CHILD="$<TARGET_FILE:w32_console_child>")
  add_dependencies(w32_console_tests w32_console_child)
endif()
