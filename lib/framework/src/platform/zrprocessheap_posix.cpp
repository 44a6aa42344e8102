#include "platform/zrprocessheap.h"

#include <malloc.h>

namespace zr {

bool releaseFreeHeapMemory() {
  // No padding kept at the top of the main heap: every arena gives back
  // what it can.
  return ::malloc_trim(0) != 0;
}

}  // namespace zr
