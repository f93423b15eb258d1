# The event log: eventlog.db under the system root (SQLite), event sources, reports, and the
# reader that makes each record's text from the source's message table.
add_library(w32_eventlog STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/EventLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/MessageFile.cpp
)
target_link_libraries(w32_eventlog PUBLIC w32core w32_registry PRIVATE w32internal)
target_link_libraries(w32 INTERFACE w32_eventlog)

if(TAVORN_BUILD_TESTS)
  # A program with an embedded message table that reports events, for the event-log tests.
  add_executable(w32_eventlog_reporter ${CMAKE_CURRENT_LIST_DIR}/tests/EventLogReporter.cpp)
  target_link_libraries(w32_eventlog_reporter PRIVATE w32)
  tavorn_test(w32_eventlog_tests w32
    ${CMAKE_CURRENT_LIST_DIR}/tests/EventLogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ChildProcess.cpp
    LIBS w32)
  target_compile_definitions(w32_eventlog_tests PRIVATE
    W32_EVENTLOG_REPORTER="$<TARGET_FILE:w32_eventlog_reporter>"
    W32_EVENTLOG_REPORTER_DIR="$<TARGET_FILE_DIR:w32_eventlog_reporter>")
  add_dependencies(w32_eventlog_tests w32_eventlog_reporter)
endif()
