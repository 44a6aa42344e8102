#pragma once
// ZR_SKIP_AS_ROOT(why): skips the running test when the process runs with
// the effective user id 0, and says so in the skip message (which CTest's
// output shows): such a test checks a refusal of file permissions, and
// permissions do not bind root. why completes the message, naming what root
// may do that the test needs refused. Use at the top of a test body.

#include <gtest/gtest.h>
#include <unistd.h>

// (The empty branch keeps an "else" after the macro from binding to it.)
#define ZR_SKIP_AS_ROOT(why) \
  if (::geteuid() != 0) {    \
  } else                     \
    GTEST_SKIP() << "skipped: runs as root (effective uid 0), and " << (why)
