# Run at build time (cmake -P), after a test program links: writes OUTPUT,
# the program's own list of its tests (--gtest_list_tests), which CTest reads
# through ZrTestSuites.cmake.in. Rewritten only when the list changes.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${errors}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/ZrWriteIfChanged.cmake")
zr_write_if_changed("${OUTPUT}" "${listing}")
