#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/zrdurablefolders.h"
#include "platform/zrerrors.h"
#include "vdcache/zrfscacheaccesstimes.h"

namespace {

constexpr mode_t kAccessTimesFileMode = 0600;

}  // namespace

int ZrFsCacheAccessTimes::writeDurably(const std::string& file, const std::string& text) {
  const int err = ZrDurableFolders::writeFile(file, text, kAccessTimesFileMode);
  // A missing name is the folder's: the partial file is made new.
  return err == 0 ? 0 : zr::systemErrorFromErrno(err, err == ENOENT);
}
