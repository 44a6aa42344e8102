/*
 * Models a file as having a single data fork and builds fork paths and file URLs from the file's
 * path.
 */
#include "fsutil/zrfile.h"

#include "constants/zrstartupconstants.h"
#include "log/zrlog.h"

namespace {

ZrLogger* forkLog() {
  static ZrLogger* const s_log = zrGetLogger(L"filehandle");
  return s_log;
}

constexpr wchar_t kForkUrlScheme[] = L"file://";

}  // namespace

namespace ZrFile {

std::wstring FileImpl::OsSpecificForkHandle::getName() const { return zr::kDataForkName; }

FileImpl::ForkEntry::ForkEntry(std::wstring forkName)
    : name(std::move(forkName)), handle(std::make_shared<OsSpecificForkHandle>()) {}

void FileImpl::enumerateForks() {
  // Cleared first so that a repeated call does not add a second data fork.
  m_forks.clear();
  m_forks.emplace_back(zr::kDataForkName);
}

FileImpl::ForkEntry FileImpl::getDataFork() {
  if (m_forks.empty()) enumerateForks();
  for (const ForkEntry& fork : m_forks) {
    // The entry is returned by value, but its handle is a shared_ptr, so the copy and the one in
    // m_forks share one handle.
    if (fork.handle && fork.handle->isDataFork()) return fork;
  }
  ZR_LOG_LOC(forkLog(), ZR_LOG_ERROR, L"Data fork not found in " << m_path);
  return ForkEntry(std::wstring());
}

std::wstring FileImpl::getForkPath(const ForkEntry& fork) const {
  return fork.handle ? m_path + fork.handle->getPathSuffix() : m_path;
}

std::wstring FileImpl::getForkUrl(const ForkEntry& fork) const { return kForkUrlScheme + getForkPath(fork); }

std::wstring FileImpl::getFileUrl() const { return kForkUrlScheme + m_path; }

}  // namespace ZrFile
