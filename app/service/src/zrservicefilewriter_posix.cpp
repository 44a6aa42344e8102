#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zrservicefilewriter.h"

namespace {

[[noreturn]] void failWrite(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void ZrServiceFileWriter::append(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) failWrite("cannot open", path, errno);
  auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    failWrite(what, path, error);
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A part written (a disk filled up) is cut off again, unless another
      // append came after it: the next line would be glued to it, and both
      // read back as one torn line.
      const int error = errno;
      struct stat now {};
      const off_t end = done > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
      if (end >= static_cast<off_t>(done) && ::fstat(fd, &now) == 0 && now.st_size == end) {
        (void)::ftruncate(fd, end - static_cast<off_t>(done));
      }
      errno = error;
      fail("cannot append to");
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) fail("cannot sync");
  struct stat status {};
  // The first line made the file: its name lasts once the folder is synced.
  const bool made = ::fstat(fd, &status) == 0 && status.st_size == static_cast<off_t>(content.size());
  if (::close(fd) != 0) failWrite("cannot write", path, errno);
  if (!made) return;
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
}

void ZrServiceFileWriter::write(const std::string& path, const std::string& content, mode_t mode) {
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) failWrite("cannot create", temporary, errno);
  auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    failWrite(what, path, error);
  };
  // mkostemp makes the file 0600; a public file is widened here, before
  // anything is written.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot sync");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    failWrite("cannot write", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    failWrite("cannot rename a new file to", path, error);
  }
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    // The rename lasts once the folder is synced; a failure here loses at
    // most the new name after a crash, which the next start repairs.
    (void)::fsync(folder);
    ::close(folder);
  }
}
