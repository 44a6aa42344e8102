#pragma once
// The process's heap as the system sees it. The allocator keeps the pages of
// freed blocks (in every per-thread arena) for later allocations, so after a
// burst of work the resident size stays near the burst's peak although
// little of it is in use. Any thread may call; the call takes the
// allocator's own locks, one arena at a time, and costs a walk over the free
// blocks, so it suits moments when the process has gone quiet, not a loop.

namespace zr {

// Hands the whole free pages inside the heap back to the system; blocks in
// use are not touched. True when the allocator gave any memory back.
bool releaseFreeHeapMemory();

}  // namespace zr
