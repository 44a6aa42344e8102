#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk/zrfsvolumealiastable.h"
#include "fs/zrdurablefolders.h"

namespace {

constexpr char kAliasTablePartialSuffix[] = ".partial";
// The table is the client's own data.
constexpr mode_t kAliasTableFileMode = 0600;
constexpr size_t kAliasTableReadBytes = 8192;

}  // namespace

int ZrFsVolumeAliasTable::writeDurably(const std::string& file, const std::string& text) {
  const std::string partial = file + kAliasTablePartialSuffix;
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kAliasTableFileMode);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(partial.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(partial.c_str());
    return err;
  }
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ZrDurableFolders::sync(".");
  return ZrDurableFolders::sync(slash == 0 ? std::string("/") : file.substr(0, slash));
}

int ZrFsVolumeAliasTable::readWhole(const std::string& file, std::string& out) {
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[kAliasTableReadBytes];
  int err = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}
