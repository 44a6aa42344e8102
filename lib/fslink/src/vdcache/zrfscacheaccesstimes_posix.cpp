#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/zrdurablefolders.h"
#include "platform/zrerrors.h"
#include "vdcache/zrfscacheaccesstimes.h"

namespace {

constexpr char kAccessTimesPartialSuffix[] = ".partial";
constexpr mode_t kAccessTimesFileMode = 0600;

}  // namespace

int ZrFsCacheAccessTimes::writeDurably(const std::string& file, const std::string& text) {
  const std::string partial = file + kAccessTimesPartialSuffix;
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kAccessTimesFileMode);
  if (fd < 0) return zr::systemErrorFromErrno(errno, true);
  size_t done = 0;
  int err = 0;
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(partial.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(partial.c_str());
    return zr::systemErrorFromErrno(err);
  }
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos) ZrDurableFolders::sync(slash == 0 ? std::string("/") : file.substr(0, slash));
  return 0;
}
