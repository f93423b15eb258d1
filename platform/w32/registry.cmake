# The registry: registry.db under the system root (SQLite, WAL), keys and typed values.
find_package(SQLite3 REQUIRED)
add_library(w32_registry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/Registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SqliteStore.cpp
)
target_link_libraries(w32_registry PUBLIC w32core SQLite::SQLite3 PRIVATE w32internal)
target_link_libraries(w32 INTERFACE w32_registry)

if(TAVORN_BUILD_TESTS)
  # A child process that writes values, for the tests that share the registry between processes.
  add_executable(w32_registry_writer ${CMAKE_CURRENT_LIST_DIR}/tests/RegistryWriter.cpp)
  target_link_libraries(w32_registry_writer PRIVATE w32)
  tavorn_test(w32_registry_tests w32
    ${CMAKE_CURRENT_LIST_DIR}/tests/RegistryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ChildProcess.cpp
    LIBS w32)
  target_compile_definitions(w32_registry_tests PRIVATE W32_REGISTRY_WRITER="$<TARGET_FILE:w32_registry_writer>")
  add_dependencies(w32_registry_tests w32_registry_writer)
endif()
