#pragma once
// ZrDescriptorURLDevice: a URL device that writes to a descriptor someone
// else opened (and keeps), so that a URL copy (ZrURLHandle::copy) writes a
// download into exactly the file the caller made: the update manager's
// downloads, which must not be put in place by name. It only writes; a read
// fails. Closing leaves the descriptor open; an aborted write empties the
// file, so no part of a failed download remains in it.
//
// Thread safety: one handle and one thread at a time, as every device.

#include <cstdint>

#include "url/zrurldevice.h"

class ZrDescriptorURLDevice : public ZrURLDevice {
 public:
  // The URL names the file in logs; fd stays the caller's.
  ZrDescriptorURLDevice(const ZrURL& url, int fd);
  ~ZrDescriptorURLDevice() override;

  // Writing only: true for kWrite, false for kRead.
  bool open(ZrURLMode mode) override;
  void close(bool abort) override;
  int64_t read(ZrBufPosition& to, int64_t maxBytes) override;
  int64_t write(ZrBufPosition& from, int64_t count) override;
  // The bytes written so far.
  int64_t getSize() override { return m_written; }
  void getSizeInfo(ZrURLStat& info) override;
  int64_t getLength() override { return m_written; }
  int64_t getModificationTime() override { return 0; }
  bool stat(int64_t& size, int64_t& modificationTime) override;

 private:
  int m_fd;
  bool m_open = false;
  int64_t m_written = 0;
};
