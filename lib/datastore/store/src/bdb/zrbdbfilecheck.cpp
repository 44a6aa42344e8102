#include "bdb/zrbdbfilecheck.h"

#include <db.h>
#include <db_cxx.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "bdb/zrbdbenv.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbindex.h"
#include "bdb/zrbdbprocesslock.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

// ---- The meta page (the first page; fields in the creator's byte order). ----
constexpr size_t kMagicOffset = 12;
constexpr size_t kPageSizeOffset = 20;
constexpr size_t kMetaFieldBytes = 24;
constexpr std::array<uint32_t, 4> kMagics = {DB_BTREEMAGIC, DB_HASHMAGIC, DB_HEAPMAGIC, DB_QAMMAGIC};
// Environment files in the directory that move with a damaged database.
constexpr wchar_t kLogPrefix[] = L"log.";
constexpr wchar_t kRegionPrefix[] = L"__db.";

uint32_t nativeOrder32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

uint32_t swapped32(uint32_t value) {
  return ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) | (value >> 24);
}

// Berkeley DB's codes that say nothing about the file's contents.
bool isAccessError(int code) { return code == ENOENT || code == EACCES || code == EPERM || code == ENOMEM; }

// The first error Berkeley DB reported during one verify on this thread.
thread_local std::string t_firstError;

void captureError(const DbEnv* /*env*/, const char* /*prefix*/, const char* message) {
  if (t_firstError.empty() && message != nullptr) t_firstError = message;
}

}  // namespace

ZrBdbFileCheck::ZrBdbFileCheck(std::wstring directory, std::wstring fileName, std::vector<std::wstring> indexFileNames)
    : ZrDatabaseFileCheck(std::move(directory), std::move(fileName)), m_indexFileNames(std::move(indexFileNames)) {}

ZrBdbFileCheck::~ZrBdbFileCheck() = default;

bool ZrBdbFileCheck::holdFiles(int& error) {
  m_lock = std::make_unique<ZrBdbProcessLock>(
      zr::toSystemPath(joinPath(directory(), zr::fromSystemPath(ZrBdbEnv::kLockFileName))));
  if (m_lock->tryAcquire() == ZrBdbProcessLock::ACQUIRED) {
    error = 0;
    return true;
  }
  error = m_lock->error();
  m_lock.reset();
  return false;
}

void ZrBdbFileCheck::releaseFiles() { m_lock.reset(); }

std::wstring ZrBdbFileCheck::inspect() {
  bool recoverable = false;
  std::wstring finding = inspectFiles(recoverable);
  if (finding.empty() || !recoverable || !hasLogs()) return finding;
  // After a crash the files lag behind the transaction log: pages of
  // committed transactions were still in the cache. The open would replay
  // the log first, so the files are judged after the same recovery.
  std::wstring recoveryError;
  const int rc = recoverEnvironment(recoveryError);
  if (isAccessError(rc) || rc == ENOSPC) {
    // Whether the log would cure the files is unknown; the open retries.
    ZR_LOG(m_log, ZR_LOG_WARNING,
           L"database \"" << databasePath() << L"\" could not be recovered for its check: " << recoveryError);
    return L"";
  }
  if (rc != 0) return finding + L" (recovery failed: " + recoveryError + L")";
  finding = inspectFiles(recoverable);
  if (finding.empty()) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"database \"" << databasePath() << L"\" needed recovery after an unclean end");
  }
  return finding;
}

std::wstring ZrBdbFileCheck::inspectFiles(bool& recoverable) {
  std::wstring finding = inspectFile(databasePath(), recoverable);
  if (!finding.empty()) return finding;
  for (const std::wstring& name : m_indexFileNames) {
    finding = inspectFile(joinPath(directory(), name), recoverable);
    if (!finding.empty()) return L"index file \"" + name + L"\" " + finding;
  }
  return finding;
}

bool ZrBdbFileCheck::hasLogs() const {
  std::vector<std::wstring> names;
  if (ZrFileOp::listDirectoryNames(directory(), names) != 0) return false;
  return std::any_of(names.begin(), names.end(), [](const std::wstring& name) {
    return name.starts_with(kLogPrefix) && name.find(kDamagedInfix) == std::wstring::npos;
  });
}

int ZrBdbFileCheck::recoverEnvironment(std::wstring& error) {
  t_firstError.clear();
  DbEnv env(DB_CXX_NO_EXCEPTIONS);
  env.set_errcall(&captureError);
  // Private regions: nothing is left in the directory but what recovery
  // writes to the files and the log.
  const uint32_t flags = DB_CREATE | DB_PRIVATE | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_INIT_LOCK | DB_RECOVER;
  int rc = env.open(zr::toSystemPath(directory()).c_str(), flags, 0);
  if (rc == 0)
    rc = env.close(0);
  else
    (void)env.close(0);
  if (rc == 0) return 0;
  error = std::to_wstring(rc);
  if (!t_firstError.empty()) error += L": " + zr::fromNarrow(t_firstError);
  return rc;
}

std::wstring ZrBdbFileCheck::inspectFile(const std::wstring& path, bool& recoverable) {
  recoverable = false;
  const int64_t size = sizeOf(path);
  if (size < 0) return L"";  // a missing index is built again at open
  if (size == 0) return L"zero-byte file";
  if (size < static_cast<int64_t>(kMinPageSize)) return truncatedText(size, L"shorter than a meta page");
  const std::string meta = readHead(path, kMetaFieldBytes);
  if (meta.size() < kMetaFieldBytes) return unreadable(path);
  const uint32_t magic = nativeOrder32(meta, kMagicOffset);
  bool swapped = false;
  bool known = false;
  for (const uint32_t candidate : kMagics) {
    if (magic == candidate) known = true;
    if (swapped32(magic) == candidate) known = swapped = true;
  }
  if (!known) return L"header magic wrong";
  uint32_t pageSize = nativeOrder32(meta, kPageSizeOffset);
  if (swapped) pageSize = swapped32(pageSize);
  if (!validPageSize(pageSize)) return L"bad page size " + std::to_wstring(pageSize);
  if (size < static_cast<int64_t>(pageSize)) {
    return truncatedText(size, L"shorter than its " + std::to_wstring(pageSize) + L"-byte meta page");
  }
  // From here on a crash that left the log ahead of the file looks alike.
  recoverable = true;
  if (size % pageSize != 0) {
    return truncatedText(size, L"not a whole number of " + std::to_wstring(pageSize) + L"-byte pages");
  }

  // Without an environment: verify only reads the file, and the handle is
  // spent by the call whatever it answers.
  t_firstError.clear();
  Db* verifier = new Db(nullptr, DB_CXX_NO_EXCEPTIONS);
  verifier->set_errcall(&captureError);
  const int rc = verifier->verify(zr::toSystemPath(path).c_str(), nullptr, nullptr, 0);
  delete verifier;
  if (rc == 0) return L"";
  if (isAccessError(rc)) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"database file \"" << path << L"\" could not be verified." << zrBdbErrorText(rc));
    return L"";
  }
  std::wstring finding = L"verify failed (" + std::to_wstring(rc) + L")";
  if (!t_firstError.empty()) finding += L": " + zr::fromNarrow(t_firstError);
  return finding;
}

std::vector<std::wstring> ZrBdbFileCheck::filesToMove() const {
  std::vector<std::wstring> files;
  const std::wstring main = databasePath();
  const std::wstring markerSuffix = zr::fromNarrow(ZrBdbIndex::kMarkerSuffix);
  std::set<std::wstring> indexes(m_indexFileNames.begin(), m_indexFileNames.end());
  std::vector<std::wstring> names;
  (void)ZrFileOp::listDirectoryNames(directory(), names);
  // An index with a marker beside it counts as filled: one left behind
  // would index records the new database does not have.
  for (const std::wstring& name : names) {
    if (name.ends_with(markerSuffix) && name.find(kDamagedInfix) == std::wstring::npos) {
      indexes.insert(name.substr(0, name.size() - markerSuffix.size()));
    }
  }
  for (const std::wstring& name : indexes) {
    const std::wstring index = joinPath(directory(), name);
    if (index == main) continue;
    if (exists(index)) files.push_back(index);
    if (exists(index + markerSuffix)) files.push_back(index + markerSuffix);
  }
  // The logs and regions describe the old files; a new database starts
  // without them.
  for (const std::wstring& name : names) {
    if (name.find(kDamagedInfix) != std::wstring::npos) continue;
    if (name.starts_with(kLogPrefix) || name.starts_with(kRegionPrefix)) files.push_back(joinPath(directory(), name));
  }
  files.push_back(main);
  return files;
}
