# CTest entries for GoogleTest executables, one per test suite rather than one per test case.
#
# Each entry is a process of its own, and a sanitizer build pays about a quarter of a CPU-second to
# start one (registering every global, mapping the allocator, the leak scan at exit), which for
# a test case is usually more than the case itself. A suite's cases share a fixture and a source
# file, so they run in one process with `--gtest_filter=<suite>.*`; suites still run in parallel.
# An entry is named `<executable>/<suite>` (two executables may hold suites of the same name);
# `ctest -R <suite>` picks one out, and the executable's own `--gtest_filter` picks a single case.
#
# Included by the tests' CMakeLists for `qel_test_suites()`; run as a script (-P) after each link
# of a test executable to list its suites into the CTest file that the build directory includes.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: EXE, NAME, OUT, WORKDIR, TIMEOUT and ENVIRONMENT are given with -D.
  execute_process(COMMAND ${EXE} --gtest_list_tests
                  WORKING_DIRECTORY ${WORKDIR}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
                  TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}${errors}")
  endif()
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(count 0)
  foreach(line IN LISTS lines)
    # A suite line is its name and a dot at the start of the line ("Suite." or "Prefix/Suite/0.
    # # TypeParam = ..."); the cases below it are indented.
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
      set(suite ${CMAKE_MATCH_1})
      set(test "${NAME}/${suite}")
      string(APPEND script
        "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
        " TIMEOUT ${TIMEOUT} ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${EXE} lists no test suite:\n${listing}")
  endif()
  file(WRITE ${OUT} "${script}")
  return()
endif()

set(QEL_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# Lists TARGET's suites after every link and adds one CTest entry per suite, with the given
# per-entry TIMEOUT (seconds) and ENVIRONMENT (one NAME=VALUE).
function(qel_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT;ENVIRONMENT" "" ${ARGN})
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D NAME=${target} -D OUT=${listed}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=${ARG_TIMEOUT}
            -D ENVIRONMENT=${ARG_ENVIRONMENT} -P ${QEL_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${listed}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS [==[${listed}]==])\n"
    "  include([==[${listed}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
