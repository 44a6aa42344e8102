/*
 * Writes log lines to a stream if one is set, or else as UTF-8 to a file descriptor.
 */
#include "log/zrlogappender.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "text/zrunicode.h"

namespace {

void writeAllBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write() may take only part of the bytes, so the loop goes on from done. EINTR is retried;
    // another error drops the rest.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void ZrStreamAppender::write(std::wstring_view line) {
  if (m_stream) {
    m_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
    m_stream->flush();
  } else if (m_fd >= 0) {
    writeAllBytes(m_fd, zr::toStandardUtf8(line));
  }
}

void ZrStreamAppender::flush() {
  if (m_stream) m_stream->flush();
}

// Descriptor 2 is standard error.
void ZrWin32DebugAppender::write(std::wstring_view line) { writeAllBytes(2, zr::toStandardUtf8(line)); }
