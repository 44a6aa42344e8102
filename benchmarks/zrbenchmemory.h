#pragma once
// ZrBenchMemory: what the benchmark process holds at one moment, its
// resident set and the bytes malloc has handed out, after giving freed heap
// back to the system. Memory rows compare two samples.
//
// Thread safety: sample from one thread while nothing else allocates.

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

struct ZrBenchMemory {
  int64_t resident = 0;  // bytes
  int64_t heap = 0;      // bytes handed out by malloc, all arenas
};

// False when /proc/self/statm cannot be read.
inline bool zrBenchSampleMemory(ZrBenchMemory& sample) {
  ::malloc_trim(0);
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  const bool read = std::fscanf(f, "%ld %ld", &pages, &resident) == 2;
  std::fclose(f);
  if (!read) return false;
  sample.resident = static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
  const struct mallinfo2 info = ::mallinfo2();
  sample.heap = static_cast<int64_t>(info.uordblks + info.hblkhd);
  return true;
}
