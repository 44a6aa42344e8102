#pragma once
// Thread identity for log lines and thread names for debuggers.

#include <cstdint>
#include <string_view>

namespace zr {

// The kernel's id of the calling thread (gettid), cached per thread.
uint32_t currentThreadId();

// Names the calling thread for debuggers and tools (first 15 bytes of the
// name's UTF-8, the kernel's limit).
void setCurrentThreadName(std::wstring_view name);

// Number of processors the system reports (at least 1).
int processorCount();

}  // namespace zr
