#include "update/zrpackagedprogram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace {
namespace packagedprogram {

constexpr std::string_view kPackagedTree = "/usr/";
constexpr std::string_view kLocalTree = "/usr/local/";
constexpr uid_t kRootUser = 0;
constexpr size_t kPathBytes = 4096;

}  // namespace packagedprogram
}  // namespace

bool zrIsPackageManagedProgram(const std::string& programPath) {
  const std::string_view path(programPath);
  if (!path.starts_with(packagedprogram::kPackagedTree) || path.starts_with(packagedprogram::kLocalTree)) return false;
  struct stat st {};
  return ::stat(programPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == packagedprogram::kRootUser;
}

std::string zrRunningProgramPath() {
  std::string path(packagedprogram::kPathBytes, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}
