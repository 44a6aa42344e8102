#include "logfile/zrfilebackupper.h"

#include <ace/FILE_IO.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "fs/zrfileop.h"
#include "fs/zrpathfunctions.h"
#include "log/zrlog.h"
#include "logfile/zrgzipper.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"
#include "util/zrtimeutil.h"
#include "zrbackupreport.h"

namespace {

ZrLogger* const s_backupperLog = zrGetLogger(L"framework.file_backupper");

constexpr int kDeleteRetries = 5;

// Backups hold the log's lines: owner read and write only, like the log.
constexpr mode_t kOwnerOnlyMode = 0600;

bool isDigits(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// ".yy-mm-dd": a full stop and three two-digit numbers joined by hyphens.
bool isDateMiddle(std::wstring_view middle) {
  return middle.size() == 9 && middle[0] == L'.' && middle[3] == L'-' && middle[6] == L'-' &&
         isDigits(middle.substr(1, 2)) && isDigits(middle.substr(4, 2)) && isDigits(middle.substr(7, 2));
}

uint64_t parseIndex(std::wstring_view digits) {
  std::string narrow(digits.begin(), digits.end());
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : std::numeric_limits<uint64_t>::max();
}

// Puts a folder's entries (a rename into it) on the disk.
bool syncDirectory(const std::wstring& directory) {
  const int fd = ::open(zr::toSystemPath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Deletes a file given by its full path.
bool deletePath(const std::wstring& path) {
  std::wstring dir;
  std::wstring name;
  zr::splitPath(path, dir, name);
  return ZrFileBackupper::deleteFile(dir, name);
}

}  // namespace

#define FB_REPORT(level, expr) ZR_BACKUP_REPORT(s_backupperLog, m_reportThroughLogger, level, expr)

ZrFileBackupper::ZrFileBackupper(std::wstring sourceFile, std::wstring logFile, int numBackups)
    : m_sourceFile(std::move(sourceFile)),
      m_logFile(std::move(logFile)),
      m_olderBackupsToShift(numBackups - 1),
      m_numBackups(numBackups) {
  std::wstring name;
  zr::splitPath(m_logFile, m_outputDirectory, name);
  if (m_outputDirectory.empty()) m_outputDirectory = L".";
  m_outputFileName = name.empty() ? zr::getFileNamePart(m_sourceFile) : name;
}

bool ZrFileBackupper::run() {
  if (m_outputFileName.find_first_of(L"/\\") != std::wstring::npos) {
    FB_REPORT(ZR_LOG_ERROR, L"Argument outputFileName cannot contain path. " << m_outputFileName);
    return false;
  }

  const std::wstring temp = makeUniqueStampedName(m_sourceFile);
  FB_REPORT(ZR_LOG_DEBUG1, L"Temporary file " << temp);

  const auto gzipReport = m_reportThroughLogger ? ZrGzipper::Report::ThroughLogger : ZrGzipper::Report::ToConsole;
  if (!ZrGzipper::gzip(m_sourceFile, m_logFile, temp, m_compressionLevel, gzipReport)) {
    deletePath(temp);
    FB_REPORT(ZR_LOG_ERROR, L"Failed to make a backup file (zip) of " << m_sourceFile);
    FB_REPORT(ZR_LOG_ERROR, L"Faied to make backup. The original file " << m_sourceFile << L" remains.");
    deletePath(temp);
    return false;
  }
  FB_REPORT(ZR_LOG_DEBUG1, L"Successfully compressed " << m_sourceFile << L" to " << temp);

  const int64_t when = m_backupTime ? *m_backupTime : zr::currentTimeSeconds();
  const std::wstring finalFileName = m_outputFileName + zr::formatTime(when, false, L".%y-%m-%d") + L".gz";
  std::wstring finalName;
  zr::joinPath(finalName, m_outputDirectory, finalFileName);

  bool written = false;
  if (!shiftOlderBackups(finalName)) {
    deletePath(temp);
  } else if (ZrFileOp::move(temp, finalName, true, true) != 0) {
    FB_REPORT(ZR_LOG_ERROR, L"Failed to rename temporary file " << temp << L" to " << finalName);
  } else if (!syncDirectory(m_outputDirectory)) {
    // The backup may not survive a crash: the source stays for the next start.
    FB_REPORT(ZR_LOG_ERROR, L"Failed to sync the folder of " << finalName);
  } else {
    written = true;
  }

  if (!written) {
    FB_REPORT(ZR_LOG_ERROR, L"Failed to write out result. The original file " << m_sourceFile << L" remains.");
    deletePath(temp);
    return false;
  }

  deleteOldBackups();
  if (m_deleteSource) deletePath(m_sourceFile);
  deletePath(temp);
  return true;
}

bool ZrFileBackupper::shiftOlderBackups(const std::wstring& finalName) {
  if (!zr::pathExists(finalName)) return true;
  for (int k = m_olderBackupsToShift; k >= 1; --k) {
    const std::wstring from = numberedName(finalName, k - 1);
    if (!zr::pathExists(from)) continue;
    const std::wstring to = numberedName(finalName, k);
    if (ZrFileOp::move(zr::longPathForm(from), zr::longPathForm(to), true, false) != 0) return false;
  }
  return true;
}

void ZrFileBackupper::deleteOldBackups() {
  std::vector<std::wstring> entries;
  ZrFileOp::listDirectoryNames(m_outputDirectory, entries);
  for (const std::wstring& name : selectOldBackups(entries, m_outputFileName, m_numBackups)) {
    deleteFile(m_outputDirectory, name);
  }
}

std::vector<std::wstring> ZrFileBackupper::selectOldBackups(const std::vector<std::wstring>& entries,
                                                            const std::wstring& logFileName, int keep) {
  struct Backup {
    std::wstring base;
    uint64_t index;
    const std::wstring* name;
  };
  std::vector<Backup> backups;
  for (const std::wstring& name : entries) {
    std::wstring base = name;
    uint64_t index = 0;
    const size_t last = name.rfind(L'.');
    if (last != std::wstring::npos && last > 0) {
      const size_t previous = name.rfind(L'.', last - 1);
      if (previous != std::wstring::npos) {
        std::wstring_view middle = std::wstring_view(name).substr(previous + 1, last - previous - 1);
        if (isDigits(middle)) {
          index = parseIndex(middle);
          base = name.substr(0, previous) + name.substr(last);
        }
      }
    }
    if (!base.starts_with(logFileName) || !base.ends_with(L".gz")) continue;
    if (base.size() != logFileName.size() + 9 + 3) continue;
    if (!isDateMiddle(std::wstring_view(base).substr(logFileName.size(), 9))) continue;
    backups.push_back({std::move(base), index, &name});
  }
  // Oldest day first; within a day the highest index (the oldest) first.
  std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.base != b.base) return a.base < b.base;
    return a.index > b.index;
  });
  std::vector<std::wstring> doomed;
  const size_t kept = keep > 0 ? static_cast<size_t>(keep) : 0;
  for (size_t i = 0; i + kept < backups.size(); ++i) doomed.push_back(*backups[i].name);
  return doomed;
}

std::wstring ZrFileBackupper::makeUniqueStampedName(const std::wstring& base) {
  return makeUniqueStampedName(base, zr::formatNow(L".%y%m%d%H%M%S"));
}

std::wstring ZrFileBackupper::makeUniqueStampedName(const std::wstring& base, const std::wstring& stamp) {
  std::wstring name = base + stamp;
  for (int counter = 1;; ++counter) {
    if (!zr::pathExists(name)) {
      // Exclusive creation: a name someone else created in between is skipped.
      ACE_FILE_IO file;
      const int rc =
          ZrFileOp::open(name, file, ZrFileOp::kOpenWriteOnly | ZrFileOp::kOpenCreate | ZrFileOp::kOpenExclusive);
      if (rc == 0) {
        // The name is filled with log text later (a moved rotated file keeps
        // its own mode, a compression writes into this one): the owner's
        // alone, as the log is.
        ::fchmod(file.get_handle(), kOwnerOnlyMode);
        file.close();
        return name;
      }
      if (rc != 17) return name;  // cannot be created; the caller's next step reports it
    }
    name = base + stamp + std::to_wstring(counter);
  }
}

std::wstring ZrFileBackupper::numberedName(const std::wstring& path, int index) {
  if (index == 0) return path;
  const size_t nameStart = path.rfind(L'/') == std::wstring::npos ? 0 : path.rfind(L'/') + 1;
  const size_t dot = path.rfind(L'.');
  const std::wstring insert = L"." + std::to_wstring(index);
  if (dot == std::wstring::npos || dot < nameStart) return path + insert;
  return path.substr(0, dot) + insert + path.substr(dot);
}

bool ZrFileBackupper::deleteFile(const std::wstring& directory, const std::wstring& name) {
  std::wstring path = directory;
  if (!path.empty() && path.back() != L'/') path += L'/';
  path += name;
  path = zr::longPathForm(zr::makeAbsolutePath(path));
  if (!zr::pathExists(path)) return true;
  if (ZrFileOp::unlink(path) == 0) return true;
  for (int attempt = 0; attempt < kDeleteRetries; ++attempt) {
    zr::sleepMillis(1);
    if (ZrFileOp::unlink(path) == 0) return true;
  }
  return false;
}

#undef FB_REPORT
