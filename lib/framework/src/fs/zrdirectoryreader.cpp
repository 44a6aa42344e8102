/*
 * Lists a folder by reading raw directory records in blocks and querying each entry's status as it
 * goes. A caller runs open, then next until it returns false, reading the name, path and status of
 * the current entry between calls. open already fetches the first entry, so that first next call
 * only reports it. The members describing the current entry are overwritten by each fetch.
 */
#include "fs/zrdirectoryreader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* const s_directoryReaderLog = zrGetLogger(L"framework.stat");

}  // namespace

ZrDirectoryReader::ZrDirectoryReader(std::wstring directory) : m_directory(std::move(directory)) {}

ZrDirectoryReader::~ZrDirectoryReader() { close(); }

int ZrDirectoryReader::open() {
  close();
  m_hasNext = false;
  m_started = false;
  m_firstEmpty = false;
  m_name.clear();
  m_fullPath.clear();
  m_status.clear();
  const std::string dir = zr::toSystemPath(zr::longPathForm(m_directory));
  m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return zr::systemErrorFromErrno(errno);
  // The block is kept across reopenings, so it is allocated once per reader.
  if (!m_block) m_block = std::make_unique<char[]>(kBlockSize);
  int error = 0;
  if (!readBlock(true, error)) return error;
  errno = 0;
  // Fetching one entry ahead lets open report a read error at once; m_firstEmpty remembers whether
  // there was anything for the first next call to deliver.
  const bool found = fetch(error);
  m_firstEmpty = !found;
  return error;
}

bool ZrDirectoryReader::readBlock(bool restart, int& error) {
  std::memset(m_block.get(), 0, kBlockSize);
  m_hasNext = false;
  m_position = 0;
  m_blockLength = 0;
  if (restart && ::lseek(m_fd, 0, SEEK_SET) < 0) {
    error = zr::systemErrorFromErrno(errno);
    return false;
  }
  ssize_t n;
  // A signal can interrupt the read before anything is returned; it is then simply repeated.
  do {
    n = ::getdents64(m_fd, m_block.get(), kBlockSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = zr::systemErrorFromErrno(errno);
    ZR_LOG_LOC(s_directoryReaderLog, ZR_LOG_ERROR,
               L"GetFileInformationByHandleEx (buffer size: " << kBlockSize << L") failed with error " << error << L": "
                                                              << zr::systemErrorText(error));
    return false;
  }
  m_blockLength = static_cast<size_t>(n);
  // Zero bytes means the end of the folder, which is a success with nothing more to fetch, not an
  // error.
  m_hasNext = n > 0;
  return true;
}

bool ZrDirectoryReader::fetch(int& error) {
  error = 0;
  while (m_hasNext) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(m_block.get() + m_position);
    const char* rawName = entry->d_name;
    const bool dotEntry = rawName[0] == 0 || std::strcmp(rawName, ".") == 0 || std::strcmp(rawName, "..") == 0;
    bool deliver = !dotEntry;
    if (deliver) {
      m_name = zr::fromSystemPath(rawName);
      struct statx sx {};
      // Looked up relative to the open descriptor, so the result belongs to the folder being
      // listed even if its path is renamed meanwhile. Symbolic links are described themselves, not
      // their targets.
      if (::statx(m_fd, rawName, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) ==
          0) {
        m_status.fill(ZrFileStat::kFromDirectoryEntry, sx, m_name);
      } else if (errno == ENOENT) {
        deliver = false;  // removed since the listing was read
      } else {
        // The entry is there but cannot be queried: what the listing says.
        m_status.clear();
        m_status.setKind(ZrFileStat::kFromDirectoryEntry);
        uint32_t attributes = entry->d_type == DT_DIR ? ZrFileStat::kAttributeDirectory : 0;
        if (rawName[0] == '.') attributes |= ZrFileStat::kAttributeHidden;
        m_status.setAttributes(attributes);
        m_status.setFileIndex(static_cast<int64_t>(entry->d_ino));
      }
    }
    // Records vary in length, so each one states where the next begins. With records of 24 and 32
    // bytes in a block of 56, the position goes 24, then 56, and the next block is read.
    m_position += entry->d_reclen;
    // This read wipes the block that entry and rawName point into, so everything needed from them
    // must be taken before. At the end of the folder it still succeeds, and the last entry is
    // delivered below.
    if (m_position >= m_blockLength && !readBlock(false, error)) return false;
    if (deliver) return true;
  }
  return false;
}

// False means either the end or a failure; only error tells them apart.
bool ZrDirectoryReader::next(int& error) {
  error = 0;
  if (m_fd < 0) return false;
  if (!m_started) {
    m_started = true;
    return !m_firstEmpty;
  }
  m_fullPath.clear();
  return fetch(error);
}

const std::wstring& ZrDirectoryReader::getFullPath() {
  // Built on first request and cached; next clears it when it moves on, so the path always follows
  // the current name.
  if (m_fullPath.empty()) m_fullPath = zr::appendPathComponent(m_directory, m_name);
  return m_fullPath;
}

void ZrDirectoryReader::close() {
  if (m_fd < 0) return;
  if (::close(m_fd) != 0) {
    const int code = zr::systemErrorFromErrno(errno);
    ZR_LOG_LOC(
        s_directoryReaderLog, ZR_LOG_ERROR,
        L"failed CloseHandle \"" << m_directory << L"\" with error " << code << L": " << zr::systemErrorText(code));
  }
  // Reset even when closing failed: on Linux the descriptor is released anyway, and a second close
  // could hit a file opened since under the same number.
  m_fd = -1;
}
