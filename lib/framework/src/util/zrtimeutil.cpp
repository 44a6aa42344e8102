#include "util/zrtimeutil.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "util/zrclock.h"

namespace zr {

namespace {

constexpr int64_t kTimeMillisPerSecond = 1000;

}  // namespace

int64_t currentTimeSeconds() {
  const int64_t millis = currentTimeMillis();
  // Whole seconds, rounded down also before 1970.
  return millis / kTimeMillisPerSecond - (millis % kTimeMillisPerSecond < 0 ? 1 : 0);
}

int64_t currentTimeMillis() { return ZrClock::current().wallMillis(); }

void sleepMillis(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void terminateProcess(int exitCode) { ::_exit(exitCode); }

}  // namespace zr
