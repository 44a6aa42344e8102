#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "zrservicefilelimit.h"

namespace {

// The kernel's ceiling of RLIMIT_NOFILE, for a hard limit of "unlimited".
constexpr char kNrOpenFile[] = "/proc/sys/fs/nr_open";
// What the kernel has allowed by default since Linux 2.6.25.
constexpr rlim_t kDefaultNrOpen = 1024 * 1024;

rlim_t kernelMaximum() {
  std::ifstream in(kNrOpenFile);
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return kDefaultNrOpen;
}

}  // namespace

ZrServiceFileLimit::Result ZrServiceFileLimit::raiseToHardLimit() {
  Result result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.before = result.after = static_cast<uint64_t>(limit.rlim_cur);
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelMaximum() : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return result;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.after = static_cast<uint64_t>(target);
  return result;
}
