#pragma once
// ZR_THREADED_SUITE(Suite): marks a test suite whose tests run threads of
// their own (pools, reactors, sockets served on another thread). Written at
// namespace scope in the suite's source, on a line of its own:
//
//   ZR_THREADED_SUITE(ZrTaskGroupTest);
//
// The build reads these lines and gives the suite (one CTest test) the
// label "threaded", which the ThreadSanitizer run selects (ctest -L
// threaded). The macro itself compiles to nothing.

#define ZR_THREADED_SUITE(suite) static_assert(sizeof(#suite) > 1, "a suite name")
