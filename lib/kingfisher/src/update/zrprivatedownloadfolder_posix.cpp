#include "update/zrprivatedownloadfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/zrunicode.h"
#include "update/zrdownloadedfile.h"

namespace {
namespace downloadfolder {

constexpr char kDefaultTemporaryFolder[] = "/tmp";

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace downloadfolder
}  // namespace

ZrPrivateDownloadFolder::ZrPrivateDownloadFolder(const std::string& base) {
  std::string parent = base;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp != nullptr && *tmp != '\0' ? tmp : downloadfolder::kDefaultTemporaryFolder;
  }
  std::string pattern = parent + "/" + kNameTemplate;
  m_path = zr::fromSystemPath(pattern);
  // mkdtemp makes the folder 0700 whatever the umask.
  if (::mkdtemp(pattern.data()) == nullptr) {
    m_error = errno;
    return;
  }
  m_path = zr::fromSystemPath(pattern);
  m_fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_fd < 0) {
    m_error = errno;
    ::rmdir(pattern.c_str());
  }
}

ZrPrivateDownloadFolder::~ZrPrivateDownloadFolder() {
  if (m_fd < 0) return;
  // Only files are made here; whatever else stands in the folder is left.
  if (const int listed = ::dup(m_fd); listed >= 0) {
    if (DIR* dir = ::fdopendir(listed)) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {
        if (downloadfolder::isPlainName(entry->d_name)) names.emplace_back(entry->d_name);
      }
      ::closedir(dir);
      for (const std::string& name : names) ::unlinkat(m_fd, name.c_str(), 0);
    } else {
      ::close(listed);
    }
  }
  ::close(m_fd);
  ::rmdir(zr::toSystemPath(m_path).c_str());
}

int ZrPrivateDownloadFolder::createFile(const std::wstring& name, mode_t mode, ZrDownloadedFile& out) {
  out.reset();
  if (m_fd < 0) return m_error != 0 ? m_error : ENOENT;
  const std::string narrow = zr::toSystemPath(name);
  if (!downloadfolder::isPlainName(narrow)) return EINVAL;
  if (::unlinkat(m_fd, narrow.c_str(), 0) != 0 && errno != ENOENT) return errno;
  const int fd = ::openat(m_fd, narrow.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlinkat(m_fd, narrow.c_str(), 0);
    return error;
  }
  out = ZrDownloadedFile(fd, m_path + L"/" + name);
  return 0;
}

void ZrPrivateDownloadFolder::removeFile(const std::wstring& name) {
  const std::string narrow = zr::toSystemPath(name);
  if (m_fd >= 0 && downloadfolder::isPlainName(narrow)) ::unlinkat(m_fd, narrow.c_str(), 0);
}
