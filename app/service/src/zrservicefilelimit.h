#pragma once
// ZrServiceFileLimit: the service's limit of open descriptors. Every peer
// holds one, so the service raises its soft limit (RLIMIT_NOFILE) to the
// hard limit the system allows it, once, at the start of its run and before
// its reactor is made (the reactor sizes its handler table from the limit
// it finds). Without that a default soft limit of 1,024 would let a
// thousand idle peers lock everyone else out.
//
// Thread safety: raiseToHardLimit runs on the main thread before other
// threads start; the result is a value.

#include <cstdint>

class ZrServiceFileLimit {
 public:
  struct Result {
    uint64_t before = 0;  // the soft limit found
    uint64_t after = 0;   // the soft limit now (before when it could not be raised)
    int error = 0;        // errno of a failed read or raise, else 0
  };

  // Raises the soft limit to the hard one; an unlimited hard limit is
  // taken as the kernel's per-process maximum (nr_open).
  static Result raiseToHardLimit();
};
