# Run at build time (cmake -P): reads the test sources listed in SOURCES_FILE
# and writes OUTPUT, which sets ZR_THREADED_SUITES to the suites marked
# ZR_THREADED_SUITE(Suite) in them. Rewritten only when the list changes.
file(STRINGS "${SOURCES_FILE}" sources)
set(suites)
foreach(source IN LISTS sources)
  file(STRINGS "${source}" marks REGEX "^ZR_THREADED_SUITE\\([A-Za-z0-9_]+\\)")
  foreach(mark IN LISTS marks)
    string(REGEX REPLACE "^ZR_THREADED_SUITE\\(([A-Za-z0-9_]+)\\).*" "\\1" suite "${mark}")
    list(APPEND suites "${suite}")
  endforeach()
endforeach()
list(SORT suites)
list(REMOVE_DUPLICATES suites)
set(content "set(ZR_THREADED_SUITES \"${suites}\")\n")
include("${CMAKE_CURRENT_LIST_DIR}/ZrWriteIfChanged.cmake")
zr_write_if_changed("${OUTPUT}" "${content}")
