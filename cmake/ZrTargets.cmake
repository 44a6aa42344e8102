# Common settings for the project's own targets.

set(ZR_WARNING_FLAGS -Wall -Wextra)
# CI builds treat a warning in our own code as an error (ZR_WERROR=ON).
if(ZR_WERROR)
  list(APPEND ZR_WARNING_FLAGS -Werror)
endif()
# clang checks the lock annotations of platform/zrthreadannotations.h.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND ZR_WARNING_FLAGS -Wthread-safety)
endif()
# clang leaves sized deallocation off by default; the task allocator uses it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsized-deallocation)
endif()

set(ZR_SANITIZER_FLAGS)
if(ZR_SANITIZE AND ZR_SANITIZE_THREAD)
  message(FATAL_ERROR "ZR_SANITIZE and ZR_SANITIZE_THREAD exclude each other")
endif()
if(ZR_SANITIZE_THREAD)
  set(ZR_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ZR_SANITIZER_FLAGS -Wno-maybe-uninitialized -Wno-tsan)
  endif()
elseif(ZR_SANITIZE)
  set(ZR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC's flow analysis reports false maybe-uninitialized warnings inside the
  # standard library when the sanitizers instrument it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ZR_SANITIZER_FLAGS -Wno-maybe-uninitialized)
  endif()
endif()

# Unity builds: each library, test program and benchmark compiles its sources
# in batches of ZR_UNITY_BATCH_SIZE files, one compiler run per batch, so the
# headers they share are parsed once per batch instead of once per file. Names
# with internal linkage (anonymous namespaces, file statics, macros) must
# therefore be distinct across the files of a target. The fuzz targets stay
# one file per compiler run (scripts/check-sources.sh compiles every file on
# its own).
option(ZR_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(ZR_UNITY_BATCH_SIZE 32 CACHE STRING "Source files per unity batch")

# zr_target_defaults(target): warnings, sanitizer flags and the unity batches
# for our own code.
function(zr_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZR_WARNING_FLAGS} ${ZR_SANITIZER_FLAGS})
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${ZR_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${ZR_UNITY_BATCH_SIZE})
  if(ZR_SANITIZE OR ZR_SANITIZE_THREAD)
    target_link_options(${target} PUBLIC ${ZR_SANITIZER_FLAGS})
  endif()
endfunction()

# zr_add_library(name SOURCES ...): one static library per folder of the layout.
function(zr_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/inc)
  zr_target_defaults(${name})
endfunction()

# zr_add_tests(name LABEL label [TIMEOUT seconds] SOURCES ... LIBS ...): one
# GoogleTest executable, each suite registered with CTest as one process and
# stopped after TIMEOUT seconds per case (120 unless given; three times that
# in the sanitizer trees), counting at most three cases.
function(zr_add_tests name)
  if(NOT ZR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The sanitizers run the code several times slower: the time limit grows
  # with them, so a busy machine does not stop a test that is only slow.
  if(ZR_SANITIZE OR ZR_SANITIZE_THREAD)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  if(ZR_THREADED_TESTS_ONLY)
    # The ThreadSanitizer tree runs only the threaded suites, so it compiles
    # only the test files that mark one, and the helpers beside the tests
    # (sources not named *_test.cpp). Read at configure time: a new mark in
    # a file that had none takes a reconfigure (CI's trees are new).
    set(threaded_sources)
    foreach(source IN LISTS ARG_SOURCES)
      set(marks)
      if(source MATCHES "_test\\.cpp$")
        file(STRINGS "${source}" marks REGEX "^ZR_THREADED_SUITE\\([A-Za-z0-9_]+\\)")
      else()
        set(marks helper)
      endif()
      if(marks)
        list(APPEND threaded_sources "${source}")
      endif()
    endforeach()
    set(ARG_SOURCES ${threaded_sources})
    if(NOT ARG_SOURCES)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  zr_target_defaults(${name})
  # The tests' own code is compiled without optimisation, in about a third
  # (clang with the sanitizers) to two thirds (gcc) of the time; the code
  # under test keeps its tree's level (-O3 in Release), and that is where the
  # tests spend their time.
  target_compile_options(${name} PRIVATE -O0)
  # gcc 12 at -O3 reports impossible overlaps and sizes (2^63 bytes) inside
  # std::string's inlined copies in test code (gcc bugs 105329 and 105651);
  # the libraries and benchmarks keep both warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-stringop-overread)
  endif()
  # After each link the program lists its tests; CTest registers one test
  # per suite from that list (cmake/ZrTestSuites.cmake.in), labelled
  # "threaded" where the sources mark the suite ZR_THREADED_SUITE(Suite).
  # The marks are found at build time, so a new mark needs no reconfigure.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_list.txt)
  set(test_executable $<TARGET_FILE:${name}>)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}>
      -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DOUTPUT=${list_file}
      -P ${PROJECT_SOURCE_DIR}/cmake/ZrListTests.cmake
    VERBATIM)
  set(sources_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_sources.txt)
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_threaded_suites.cmake)
  string(REPLACE ";" "\n" source_lines "${ARG_SOURCES}")
  file(CONFIGURE OUTPUT ${sources_file} CONTENT "${source_lines}\n")
  add_custom_command(OUTPUT ${suites_file}
    COMMAND ${CMAKE_COMMAND} -DSOURCES_FILE=${sources_file} -DOUTPUT=${suites_file}
      -P ${PROJECT_SOURCE_DIR}/cmake/ZrThreadedSuites.cmake
    DEPENDS ${ARG_SOURCES} ${sources_file} ${PROJECT_SOURCE_DIR}/cmake/ZrThreadedSuites.cmake
      ${PROJECT_SOURCE_DIR}/cmake/ZrWriteIfChanged.cmake
    COMMENT "Finding the threaded suites of ${name}" VERBATIM)
  add_custom_target(${name}_threaded_suites ALL DEPENDS ${suites_file})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ZrTestSuites.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake.in @ONLY)
  # The program's path is known only at generation time.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake
    INPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake.in)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
endfunction()
