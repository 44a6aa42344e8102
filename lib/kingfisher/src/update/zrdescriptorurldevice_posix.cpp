#include "update/zrdescriptorurldevice.h"

#include <unistd.h>

#include <cerrno>

#include "buf/zrbuf.h"

ZrDescriptorURLDevice::ZrDescriptorURLDevice(const ZrURL& url, int fd) : ZrURLDevice(url), m_fd(fd) {}

ZrDescriptorURLDevice::~ZrDescriptorURLDevice() = default;

bool ZrDescriptorURLDevice::open(ZrURLMode mode) {
  m_open = mode == ZrURLMode::kWrite && m_fd >= 0;
  return m_open;
}

void ZrDescriptorURLDevice::close(bool abort) {
  if (abort && m_open) (void)::ftruncate(m_fd, 0);
  m_open = false;
}

int64_t ZrDescriptorURLDevice::read(ZrBufPosition& /*to*/, int64_t /*maxBytes*/) { return -1; }

int64_t ZrDescriptorURLDevice::write(ZrBufPosition& from, int64_t count) {
  if (!m_open) return -1;
  if (count <= 0) return 0;
  const size_t span = from.readableSpan(static_cast<size_t>(count));
  if (span == 0) return 0;
  ssize_t n = 0;
  do {
    n = ::write(m_fd, from.cursor(), span);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  from.consume(static_cast<size_t>(n));
  m_written += n;
  return n;
}

void ZrDescriptorURLDevice::getSizeInfo(ZrURLStat& info) {
  info.size = m_written;
  info.exists = true;
  info.confirmed = true;
}

bool ZrDescriptorURLDevice::stat(int64_t& size, int64_t& modificationTime) {
  size = m_written;
  modificationTime = 0;
  return true;
}
