/*
 * Reads the alias table as a whole and writes it through ZrDurableFolders; both ways give 0 or an
 * error number.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk/zrfsvolumealiastable.h"
#include "fs/zrdurablefolders.h"

namespace {

// The table is the client's own data.
constexpr mode_t kAliasTableFileMode = 0600;
constexpr size_t kAliasTableReadBytes = 8192;

}  // namespace

int ZrFsVolumeAliasTable::writeDurably(const std::string& file, const std::string& text) {
  return ZrDurableFolders::writeFile(file, text, kAliasTableFileMode);
}

int ZrFsVolumeAliasTable::readWhole(const std::string& file, std::string& out) {
  out.clear();
  // With O_NOFOLLOW a symbolic link at the table's own name fails to open and is not followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[kAliasTableReadBytes];
  int err = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // out keeps the bytes read before the error, so the result must be checked first.
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}
