#include "update/zrdownloadedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

ZrDownloadedFile::~ZrDownloadedFile() { reset(); }

ZrDownloadedFile::ZrDownloadedFile(ZrDownloadedFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

ZrDownloadedFile& ZrDownloadedFile::operator=(ZrDownloadedFile&& other) noexcept {
  if (this != &other) {
    reset();
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

std::wstring ZrDownloadedFile::descriptorPath() const { return L"/proc/self/fd/" + std::to_wstring(m_fd); }

int ZrDownloadedFile::reopenForReading() {
  if (m_fd < 0) return EBADF;
  const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
  const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int error = reader < 0 ? errno : 0;
  reset();
  m_fd = reader;
  return error;
}

void ZrDownloadedFile::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}
