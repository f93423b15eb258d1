# tavorn_test(NAME LABEL SOURCES... [LIBS ...]): one GoogleTest program of a component,
# registered with CTest under the component's label. Every test gets its own system root
# (TAVORN_ROOT) below the build tree, emptied before every run, so tests never share state and
# never see what an earlier run left. Every test program links the shared test helpers
# (testsupport/).
function(tavorn_test name label)
  if(NOT TAVORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/${name}.root)
  add_test(NAME ${name} COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && exec \"$0\"" $<TARGET_FILE:${name}> ${root})
  set_tests_properties(${name} PROPERTIES
    LABELS ${label}
    TIMEOUT 300
    ENVIRONMENT "TAVORN_ROOT=${root};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
