/*
 * Decides whether a SQLite or Berkeley DB database on disk is damaged and, if so, renames its
 * files so that a new one can be created. forDatabase builds a check from a database object; run
 * locks the environment, inspects the files and moves them when there is a finding, while
 * moveAsideDamaged skips the inspection for damage found elsewhere. An empty finding means healthy
 * or impossible to judge, and in both cases the files stay. m_finding and m_movedAsidePath hold
 * the outcome of the latest call. The files must not be open while they are moved.
 */
#include "localvolume/zrdatabasehealthcheck.h"

#include <db.h>
#include <db_cxx.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbenv.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbindex.h"
#include "bdb/zrbdbprocesslock.h"
#include "event/zrfataleventsink.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "localvolume/zrreplicarebuildhook.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "sqlite/zrsqlitedatabase.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"

namespace {

// ---- SQLite file header (big-endian fields). ----
constexpr char kSqliteMagic[] = "SQLite format 3";  // 16 bytes with the NUL
constexpr size_t kSqliteMagicBytes = sizeof kSqliteMagic;
constexpr size_t kSqliteHeaderBytes = 100;
constexpr size_t kSqlitePageSizeOffset = 16;
constexpr size_t kSqliteChangeCounterOffset = 24;
constexpr size_t kSqlitePageCountOffset = 28;
constexpr size_t kSqliteVersionValidForOffset = 92;
// A stored page size of 1 means 65536.
constexpr uint32_t kSqliteLargestPageMark = 1;
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;
// The files SQLite keeps beside the main file.
constexpr std::array<const wchar_t*, 3> kSqliteCompanions = {L"-wal", L"-shm", L"-journal"};
constexpr wchar_t kWalSuffix[] = L"-wal";
// How long the read-only check waits for a lock another connection holds.
constexpr int kSqliteBusyMillis = 5000;

// ---- Berkeley DB meta page (the first page; fields in the creator's byte
// order). ----
constexpr size_t kBdbMagicOffset = 12;
constexpr size_t kBdbPageSizeOffset = 20;
constexpr size_t kBdbMetaFieldBytes = 24;
constexpr std::array<uint32_t, 4> kBdbMagics = {DB_BTREEMAGIC, DB_HASHMAGIC, DB_HEAPMAGIC, DB_QAMMAGIC};
// Environment files in the directory that move with a damaged database.
constexpr wchar_t kBdbLogPrefix[] = L"log.";
constexpr wchar_t kBdbRegionPrefix[] = L"__db.";

// Both "/v" and "/v/" give "/v/a.db" for "a.db"; an empty directory leaves the name relative.
std::wstring joinPath(const std::wstring& directory, const std::wstring& name) {
  if (directory.empty()) return name;
  return directory.back() == L'/' ? directory + name : directory + L"/" + name;
}

// The file's size, or -1 when it is missing or cannot be looked at.
int64_t sizeOf(const std::wstring& path) {
  ZrFileStat stat;
  if (ZrFileStat::stat(stat, path) != 0) return -1;
  return stat.getFileSize();
}

bool exists(const std::wstring& path) {
  ZrFileStat stat;
  return ZrFileStat::stat(stat, path) == 0;
}

// Up to count bytes from the start of the file.
std::string readHead(const std::wstring& path, size_t count) {
  // A file that cannot be opened gives an empty string and a short one gives what it has, so
  // callers compare the size with count.
  std::ifstream in(zr::toSystemPath(path), std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

uint32_t bigEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  // Bytes 00 00 10 00 give 4096. The cast to uint8_t keeps a byte of 0x80 or above from being
  // sign-extended into the higher bits.
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

uint32_t bigEndian16(const std::string& bytes, size_t offset) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset])) << 8) | static_cast<uint8_t>(bytes[offset + 1]);
}

// Reads the field in this machine's byte order, which need not be the file's; inspectBdbFile finds
// out from the magic and swaps if needed. memcpy avoids any alignment demand on the offset.
uint32_t nativeOrder32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// 0x11223344 becomes 0x44332211, and a second call restores it.
uint32_t swapped32(uint32_t value) {
  return ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) | (value >> 24);
}

// A power of two has one bit set, so size & (size - 1) is 0: 4096 passes and 5000 does not. Zero
// would pass that test too, but the lower bound rejects it.
bool validPageSize(uint32_t size) { return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0; }

std::wstring truncatedText(int64_t size, const std::wstring& what) {
  std::wostringstream text;
  text << L"truncated: " << size << L" bytes, " << what;
  return text.str();
}

// Corruption as SQLite reports it; every other failure (a lock, a missing
// permission, memory) says nothing about the file.
bool isSqliteDamage(int extendedCode) {
  // The low byte of an extended code is the primary one: 779 & 0xff is 11, SQLITE_CORRUPT, so its
  // extended variants count as well. A short read is compared by its full code, because its
  // primary code, SQLITE_IOERR, also covers failures that are not damage.
  const int primary = extendedCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || extendedCode == SQLITE_IOERR_SHORT_READ;
}

// Berkeley DB's codes that say nothing about the file's contents.
bool isBdbAccessError(int code) { return code == ENOENT || code == EACCES || code == EPERM || code == ENOMEM; }

// The first error Berkeley DB reported during one verify on this thread.
thread_local std::string t_firstBdbError;

// The callback gets no pointer to the check that caused it, so the message travels through the
// thread-local string. Code that installs it must clear the string first; otherwise an earlier
// message would be kept and reported as the cause.
void captureBdbError(const DbEnv* /*env*/, const char* /*prefix*/, const char* message) {
  if (t_firstBdbError.empty() && message != nullptr) t_firstBdbError = message;
}

// The UTC time as "20261214T230501Z".
std::wstring utcStamp(int64_t wallMillis) {
  using namespace std::chrono;
  // 90061000 ms is one day, one hour, one minute and one second after the epoch: the day part
  // gives 1970-01-02, the rest 01:01:01, and the text is "19700102T010101Z".
  const sys_time<milliseconds> time{milliseconds(wallMillis)};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{floor<seconds>(time - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return zr::fromNarrow(text);
}

}  // namespace

ZrDatabaseHealthCheck::ZrDatabaseHealthCheck(Kind kind, std::wstring directory, std::wstring fileName)
    : m_log(zrGetLogger(kLoggerName)),
      m_kind(kind),
      m_directory(std::move(directory)),
      m_fileName(std::move(fileName)) {}

ZrDatabaseHealthCheck::~ZrDatabaseHealthCheck() = default;

std::wstring ZrDatabaseHealthCheck::databasePath() const { return joinPath(m_directory, m_fileName); }

const wchar_t* ZrDatabaseHealthCheck::verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kHealthy:
      return L"healthy";
    case Verdict::kMovedAside:
      return L"moved aside";
    case Verdict::kCouldNotMove:
      return L"could not move";
  }
  return L"?";
}

// kHealthy is also the answer for a database that is missing, in use or impossible to judge; only
// a finding leads to a move. envLock lives until the function returns, so for Berkeley DB the
// inspection, any recovery and the move all happen under the process lock.
ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::run() {
  m_finding.clear();
  m_movedAsidePath.clear();
  const std::wstring path = databasePath();
  if (!exists(path)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"no database at \"" << path << L"\" yet");
    return Verdict::kHealthy;
  }

  // A Berkeley DB environment in use (here or in another process) is never
  // judged or moved; its own open reports that it is busy.
  std::unique_ptr<ZrBdbProcessLock> envLock;
  if (!lockEnvironment(envLock)) {
    // envLock is not null here: lockEnvironment fails only for Berkeley DB, after it has created
    // the lock object.
    ZR_LOG(m_log, ZR_LOG_WARNING,
           L"database \"" << path << L"\" is in use or its lock file cannot be taken (error " << envLock->error()
                          << L"); not checked");
    return Verdict::kHealthy;
  }

  m_finding = m_kind == Kind::kSqlite ? inspectSqlite() : inspectBdb();
  if (m_finding.empty()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"database \"" << path << L"\" checked: healthy");
    return Verdict::kHealthy;
  }
  return moveAsideWithFinding();
}

// The finding is taken as given and nothing is inspected. Unlike in run, a missing file or a busy
// environment gives kCouldNotMove, because the database is already known to be damaged and must
// not pass as healthy.
ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::moveAsideDamaged(const std::wstring& finding) {
  m_finding = finding;
  m_movedAsidePath.clear();
  const std::wstring path = databasePath();
  std::wstring obstacle;
  std::unique_ptr<ZrBdbProcessLock> envLock;
  if (!exists(path)) {
    obstacle = L"the file is missing";
  } else if (!lockEnvironment(envLock)) {
    obstacle = L"its environment is in use (error " + std::to_wstring(envLock->error()) + L")";
  }
  if (!obstacle.empty()) {
    ZR_LOG(m_log, ZR_LOG_ERROR,
           L"damaged database \"" << path << L"\": " << m_finding << L"; could not move it aside (" << obstacle
                                  << L"); it must not be opened");
    ZrFatalEventSink::report(kEventCategory, L"damaged database could not be moved aside: " + path);
    return Verdict::kCouldNotMove;
  }
  return moveAsideWithFinding();
}

// For SQLite there is no environment to lock, so the answer is true and lock stays null. For
// Berkeley DB the lock object is set even on failure, so that callers can read its error; the
// caller has to keep it for as long as it examines or moves the files.
bool ZrDatabaseHealthCheck::lockEnvironment(std::unique_ptr<ZrBdbProcessLock>& lock) const {
  if (m_kind != Kind::kBdb) return true;
  lock = std::make_unique<ZrBdbProcessLock>(
      zr::toSystemPath(joinPath(m_directory, zr::fromSystemPath(ZrBdbEnv::kLockFileName))));
  return lock->tryAcquire() == ZrBdbProcessLock::ACQUIRED;
}

// Expects m_finding to be set and, for Berkeley DB, the caller to hold the environment lock. Both
// outcomes reach the log and the fatal event sink, but the hook hears only of a completed move,
// since it is given the path that moveAside sets on success.
ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::moveAsideWithFinding() {
  const std::wstring path = databasePath();
  int error = 0;
  if (!moveAside(filesToMove(), error)) {
    ZR_LOG(m_log, ZR_LOG_ERROR,
           L"damaged database \"" << path << L"\": " << m_finding << L"; could not move it aside (error " << error
                                  << L": " << zr::systemErrorText(error) << L"); it must not be opened");
    ZrFatalEventSink::report(kEventCategory, L"damaged database could not be moved aside: " + path);
    return Verdict::kCouldNotMove;
  }
  ZR_LOG(m_log, ZR_LOG_ERROR,
         L"damaged database \"" << path << L"\": " << m_finding << L"; moved aside to \"" << m_movedAsidePath
                                << L"\", a new database will be created");
  ZrFatalEventSink::report(kEventCategory, L"damaged database moved aside: " + path);
  announce();
  return Verdict::kMovedAside;
}

// The result is an empty finding: a file that cannot be read is not proven damaged, so run leaves
// it in place.
std::wstring ZrDatabaseHealthCheck::unreadable(const std::wstring& path) {
  ZR_LOG(m_log, ZR_LOG_WARNING, L"database file \"" << path << L"\" cannot be read; not checked");
  return L"";
}

void ZrDatabaseHealthCheck::announce() {
  if (m_hook == nullptr) return;
  // The files have moved by now, so a failing hook is logged and must not change the verdict.
  try {
    m_hook->damagedDatabaseMovedAside(databasePath(), m_movedAsidePath);
  } catch (const std::exception& e) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"replica rebuild hook failed: " << zr::fromNarrow(e.what()));
  } catch (...) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"replica rebuild hook failed");
  }
}

// Goes from cheap to costly: the size, the header fields, then SQLite's own quick_check. The
// result describes the first damage found and is empty when there is none or the file cannot be
// judged.
std::wstring ZrDatabaseHealthCheck::inspectSqlite() {
  const std::wstring path = databasePath();
  const int64_t size = sizeOf(path);
  // Committed pages may still live only in the write-ahead log: the main
  // file is then allowed to be shorter than its header says.
  const bool hasWal = sizeOf(path + kWalSuffix) > 0;
  // An empty main file beside a filled log skips the header checks and goes straight to
  // quick_check.
  if (size == 0 && !hasWal) return L"zero-byte file";
  if (size > 0) {
    if (size < static_cast<int64_t>(kSqliteHeaderBytes)) {
      return truncatedText(size, L"shorter than its " + std::to_wstring(kSqliteHeaderBytes) + L"-byte header");
    }
    const std::string header = readHead(path, kSqliteHeaderBytes);
    if (header.size() < kSqliteHeaderBytes) return unreadable(path);
    if (header.compare(0, kSqliteMagicBytes, kSqliteMagic, kSqliteMagicBytes) != 0) return L"header magic wrong";
    // The two-byte field cannot hold 65536, hence the mark: bytes 10 00 give 4096, while 00 01
    // gives 1 and so 65536.
    uint32_t pageSize = bigEndian16(header, kSqlitePageSizeOffset);
    if (pageSize == kSqliteLargestPageMark) pageSize = kMaxPageSize;
    if (!validPageSize(pageSize)) return L"bad page size " + std::to_wstring(pageSize);
    if (!hasWal) {
      if (size % pageSize != 0) {
        return truncatedText(size, L"not a whole number of " + std::to_wstring(pageSize) + L"-byte pages");
      }
      // The page count is valid only while the version-valid-for number
      // matches the change counter.
      const uint32_t pages = bigEndian32(header, kSqlitePageCountOffset);
      const bool countValid = pages != 0 && bigEndian32(header, kSqliteChangeCounterOffset) ==
                                                bigEndian32(header, kSqliteVersionValidForOffset);
      // With 4096-byte pages and a count of 3 the file needs 12288 bytes, so one of 8192 is
      // truncated although it is a whole number of pages; a longer file passes. The cast comes
      // before the multiplication because 2 million such pages would overflow 32 bits.
      if (countValid && size < static_cast<int64_t>(pages) * pageSize) {
        return truncatedText(
            size, L"the header says " + std::to_wstring(pages) + L" pages of " + std::to_wstring(pageSize) + L" bytes");
      }
    }
  }

  // Read-only: the check never checkpoints or removes a "-wal" it reads.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(zr::toSystemPath(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::wstring finding;
  bool checked = false;
  if (rc == SQLITE_OK) {
    // Without extended codes isSqliteDamage could not tell a short read from other I/O errors.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kSqliteBusyMillis);
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      // One step is enough: a sound database gives the single row "ok", a damaged one gives its
      // problems, and the first row goes into the finding.
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* first = sqlite3_column_text(stmt, 0);
        std::string result = first == nullptr ? std::string() : reinterpret_cast<const char*>(first);
        std::replace(result.begin(), result.end(), '\n', ' ');  // one log line
        checked = true;
        if (result != "ok") finding = L"integrity check failed: " + zr::fromNarrow(result);
      }
    }
    // stmt is still null when prepare failed, which sqlite3_finalize accepts.
    sqlite3_finalize(stmt);
  }
  // Open, prepare or step failed, so the error code decides. Damage becomes a finding; anything
  // else, such as a lock held beyond the 5 second wait, is only logged and leaves the finding
  // empty.
  if (!checked) {
    // db is null when SQLite could not allocate the handle; then rc is the only source for the
    // code and the text.
    const int code = db == nullptr ? rc : sqlite3_extended_errcode(db);
    const std::wstring message = zr::fromNarrow(db == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
    if (isSqliteDamage(code)) {
      finding = L"integrity check failed: " + message + L" (" + std::to_wstring(code) + L")";
    } else {
      ZR_LOG(m_log, ZR_LOG_WARNING,
             L"database \"" << path << L"\" could not be checked: " << message << L" (" << code << L")");
    }
  }
  // A failed open can still leave a handle that has to be closed. This comes after the error code
  // and message have been read from it; a null handle is accepted.
  sqlite3_close_v2(db);
  return finding;
}

// The first finding is final unless the damage may be a file lagging behind its log and logs are
// present; then recovery runs and the second inspection counts. A file of 10000 bytes with
// 4096-byte pages and a log beside it is recovered before it is judged, while one with a wrong
// magic is not.
std::wstring ZrDatabaseHealthCheck::inspectBdb() {
  bool recoverable = false;
  std::wstring finding = inspectBdbFiles(recoverable);
  if (finding.empty() || !recoverable || !hasBdbLogs()) return finding;
  // After a crash the files lag behind the transaction log: pages of
  // committed transactions were still in the cache. The open would replay
  // the log first, so the files are judged after the same recovery.
  std::wstring recoveryError;
  const int rc = recoverBdbEnvironment(recoveryError);
  if (isBdbAccessError(rc) || rc == ENOSPC) {
    // Whether the log would cure the files is unknown; the open retries.
    ZR_LOG(m_log, ZR_LOG_WARNING,
           L"database \"" << databasePath() << L"\" could not be recovered for its check: " << recoveryError);
    return L"";
  }
  // The first finding is kept and the recovery error added to it, so run goes on to move the
  // files.
  if (rc != 0) return finding + L" (recovery failed: " + recoveryError + L")";
  finding = inspectBdbFiles(recoverable);
  if (finding.empty()) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"database \"" << databasePath() << L"\" needed recovery after an unclean end");
  }
  return finding;
}

// Checks the main file, then the indexes, and stops at the first damage. Each inspectBdbFile call
// resets recoverable, so stopping there keeps the flag matched to the finding that is returned.
std::wstring ZrDatabaseHealthCheck::inspectBdbFiles(bool& recoverable) {
  std::wstring finding = inspectBdbFile(databasePath(), recoverable);
  if (!finding.empty()) return finding;
  for (const std::wstring& name : m_indexFileNames) {
    finding = inspectBdbFile(joinPath(m_directory, name), recoverable);
    if (!finding.empty()) return L"index file \"" + name + L"\" " + finding;
  }
  return finding;
}

bool ZrDatabaseHealthCheck::hasBdbLogs() const {
  std::vector<std::wstring> names;
  // A directory that cannot be listed counts as having no logs, so the first finding stands
  // without a recovery.
  if (ZrFileOp::listDirectoryNames(m_directory, names) != 0) return false;
  return std::any_of(names.begin(), names.end(), [](const std::wstring& name) {
    // Logs that were moved aside keep their "log." prefix; the infix tells them from logs that
    // belong to the current database.
    return name.starts_with(kBdbLogPrefix) && name.find(kDamagedInfix) == std::wstring::npos;
  });
}

int ZrDatabaseHealthCheck::recoverBdbEnvironment(std::wstring& error) {
  t_firstBdbError.clear();
  DbEnv env(DB_CXX_NO_EXCEPTIONS);
  env.set_errcall(&captureBdbError);
  // Private regions: nothing is left in the directory but what recovery
  // writes to the files and the log.
  const uint32_t flags = DB_CREATE | DB_PRIVATE | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_INIT_LOCK | DB_RECOVER;
  // DB_RECOVER replays the log during the open and needs DB_CREATE and DB_INIT_TXN beside it. No
  // other process may use the environment meanwhile, which the process lock held by run ensures
  // among those that take it.
  int rc = env.open(zr::toSystemPath(m_directory).c_str(), flags, 0);
  // Berkeley DB wants the handle closed even after a failed open; in that case the open's error is
  // the one kept.
  if (rc == 0)
    rc = env.close(0);
  else
    (void)env.close(0);
  if (rc == 0) return 0;
  error = std::to_wstring(rc);
  if (!t_firstBdbError.empty()) error += L": " + zr::fromNarrow(t_firstBdbError);
  return rc;
}

// Returns the damage, or an empty string when there is none or the file cannot be judged.
// recoverable becomes true only once the meta page has passed its checks, so a bad magic or page
// size is never put down to a log that is ahead.
std::wstring ZrDatabaseHealthCheck::inspectBdbFile(const std::wstring& path, bool& recoverable) {
  recoverable = false;
  const int64_t size = sizeOf(path);
  if (size < 0) return L"";  // a missing index is built again at open
  if (size == 0) return L"zero-byte file";
  if (size < static_cast<int64_t>(kMinPageSize)) return truncatedText(size, L"shorter than a meta page");
  const std::string meta = readHead(path, kBdbMetaFieldBytes);
  if (meta.size() < kBdbMetaFieldBytes) return unreadable(path);
  const uint32_t magic = nativeOrder32(meta, kBdbMagicOffset);
  bool swapped = false;
  bool known = false;
  // The file may come from a machine with the other byte order, so the magic is compared as read
  // and swapped. On a swapped match the page size needs swapping too: 4096 would read as 1048576
  // and be refused as too large.
  for (const uint32_t candidate : kBdbMagics) {
    if (magic == candidate) known = true;
    if (swapped32(magic) == candidate) known = swapped = true;
  }
  if (!known) return L"header magic wrong";
  uint32_t pageSize = nativeOrder32(meta, kBdbPageSizeOffset);
  if (swapped) pageSize = swapped32(pageSize);
  if (!validPageSize(pageSize)) return L"bad page size " + std::to_wstring(pageSize);
  // A 4096-byte file whose meta page names 8192-byte pages ends here, with recoverable still
  // false.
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
  t_firstBdbError.clear();
  // With this flag verify reports failures by its return code instead of throwing, so the delete
  // below is reached.
  Db* verifier = new Db(nullptr, DB_CXX_NO_EXCEPTIONS);
  verifier->set_errcall(&captureBdbError);
  const int rc = verifier->verify(zr::toSystemPath(path).c_str(), nullptr, nullptr, 0);
  delete verifier;
  if (rc == 0) return L"";
  if (isBdbAccessError(rc)) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"database file \"" << path << L"\" could not be verified." << zrBdbErrorText(rc));
    return L"";
  }
  std::wstring finding = L"verify failed (" + std::to_wstring(rc) + L")";
  if (!t_firstBdbError.empty()) finding += L": " + zr::fromNarrow(t_firstBdbError);
  return finding;
}

// Lists files that exist beside the main one, because a move of a missing file would fail and end
// the whole set's move.
std::vector<std::wstring> ZrDatabaseHealthCheck::filesToMove() const {
  std::vector<std::wstring> files;
  const std::wstring main = databasePath();
  if (m_kind == Kind::kSqlite) {
    for (const wchar_t* companion : kSqliteCompanions) {
      if (exists(main + companion)) files.push_back(main + companion);
    }
  } else {
    const std::wstring markerSuffix = zr::fromNarrow(ZrBdbIndex::kMarkerSuffix);
    // A set, since an index may be both configured and found through its marker; listed twice, its
    // second move would fail.
    std::set<std::wstring> indexes(m_indexFileNames.begin(), m_indexFileNames.end());
    std::vector<std::wstring> names;
    (void)ZrFileOp::listDirectoryNames(m_directory, names);
    // An index with a marker beside it counts as filled: one left behind
    // would index records the new database does not have.
    for (const std::wstring& name : names) {
      if (name.ends_with(markerSuffix) && name.find(kDamagedInfix) == std::wstring::npos) {
        // Cutting the suffix off the marker's name gives the index's name, which also finds
        // indexes that are not in m_indexFileNames.
        indexes.insert(name.substr(0, name.size() - markerSuffix.size()));
      }
    }
    for (const std::wstring& name : indexes) {
      const std::wstring index = joinPath(m_directory, name);
      // The main file is added once, at the end, even if an index goes by the same name.
      if (index == main) continue;
      if (exists(index)) files.push_back(index);
      if (exists(index + markerSuffix)) files.push_back(index + markerSuffix);
    }
    // The logs and regions describe the old files; a new database starts
    // without them.
    for (const std::wstring& name : names) {
      if (name.find(kDamagedInfix) != std::wstring::npos) continue;
      if (name.starts_with(kBdbLogPrefix) || name.starts_with(kBdbRegionPrefix)) {
        files.push_back(joinPath(m_directory, name));
      }
    }
  }
  files.push_back(main);  // last: a move cut short leaves it to be found again
  return files;
}

// Gives the files one common suffix, so that a moved set can be recognized as belonging together.
// On success m_movedAsidePath is the main file's new path; on failure error holds the code of the
// failed move, or says that the names were all taken.
bool ZrDatabaseHealthCheck::moveAside(const std::vector<std::wstring>& files, int& error) {
  const std::wstring main = databasePath();
  const std::wstring base = stamp();
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    // The first attempt uses the bare stamp, the second adds "-2", the third "-3". This separates
    // moves that fall within the same second.
    const std::wstring suffix = kDamagedInfix + base + (attempt == 1 ? L"" : L"-" + std::to_wstring(attempt));
    // SQLite's companions keep their suffix after the main file's new name,
    // so the moved-aside set still opens as one database.
    auto target = [&](const std::wstring& file) {
      if (m_kind == Kind::kSqlite && file != main && file.starts_with(main)) {
        // For "/v/a.db-wal" beside "/v/a.db" the new name is "/v/a.db", then the suffix, then
        // "-wal".
        return main + suffix + file.substr(main.size());
      }
      return file + suffix;
    };
    bool taken = false;
    // All targets are looked at before the first move, so a clash is found while nothing has been
    // renamed.
    for (const std::wstring& file : files) taken = taken || exists(target(file));
    if (taken) continue;
    bool raced = false;
    for (size_t i = 0; i < files.size(); ++i) {
      const int rc = ZrFileOp::move(files[i], target(files[i]), /*replace=*/false, /*createParentDir=*/false);
      if (rc == 0) continue;
      // Only the first file may fall back to another name. Once one has moved, a new suffix would
      // split the set over two names, so a later failure ends the move; the main file, last in the
      // list, is then still in its place.
      if (i == 0 && exists(target(files[i]))) {
        raced = true;  // another mover took the name since the look
        break;
      }
      error = rc;
      return false;
    }
    if (raced) continue;
    m_movedAsidePath = target(main);
    return true;
  }
  error = zr::kErrorAlreadyExists;
  return false;
}

std::wstring ZrDatabaseHealthCheck::stamp() const { return utcStamp(ZrClock::current().wallMillis()); }

// Gives null for a database that is neither SQLite nor Berkeley DB; callers have to test for that.
// Index ids without a file name are left out, so only indexes with a name of their own are
// inspected.
std::unique_ptr<ZrDatabaseHealthCheck> ZrDatabaseHealthCheck::forDatabase(const ZrDatabase& database,
                                                                          ZrReplicaRebuildHook* hook) {
  std::unique_ptr<ZrDatabaseHealthCheck> check;
  if (const auto* sqlite = dynamic_cast<const ZrSqliteDatabase*>(&database)) {
    check = std::make_unique<ZrDatabaseHealthCheck>(Kind::kSqlite, sqlite->directory().getPath(), sqlite->fileName());
  } else if (const auto* bdb = dynamic_cast<const ZrBdbDatabase*>(&database)) {
    check = std::make_unique<ZrDatabaseHealthCheck>(Kind::kBdb, zr::fromSystemPath(bdb->envPath()),
                                                    zr::fromSystemPath(bdb->name()));
    std::vector<std::wstring> indexes;
    for (const int32_t id : database.indexIds) {
      const auto named = database.indexFileNames.find(id);
      if (named != database.indexFileNames.end() && !named->second.empty()) indexes.push_back(named->second);
    }
    check->setIndexFileNames(std::move(indexes));
  }
  if (check) check->setRebuildHook(hook);
  return check;
}

// Has to be called before the open: a database that is already open is not inspected and answers
// kHealthy, as does one that forDatabase has no check for. After kCouldNotMove the damaged files
// are still in place and must not be opened.
ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::checkBeforeOpen(ZrDatabase& database,
                                                                      ZrReplicaRebuildHook* hook) {
  if (database.isOpen) return Verdict::kHealthy;
  const std::unique_ptr<ZrDatabaseHealthCheck> check = forDatabase(database, hook);
  return check ? check->run() : Verdict::kHealthy;
}

// For damage that shows only once the database is in use. The caller has to close it first; while
// isOpen is set nothing is moved and the answer is kCouldNotMove.
ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::moveAsideAfterOpen(ZrDatabase& database,
                                                                         const std::wstring& finding,
                                                                         ZrReplicaRebuildHook* hook) {
  const std::unique_ptr<ZrDatabaseHealthCheck> check = forDatabase(database, hook);
  if (!check || database.isOpen) {
    // Nothing on disk to set aside (a memory database), or files in use.
    ZR_LOG(zrGetLogger(kLoggerName), ZR_LOG_ERROR,
           L"damaged " << database.storeName() << L": " << finding << L"; it cannot be moved aside"
                       << (database.isOpen ? L" while it is open" : L""));
    return Verdict::kCouldNotMove;
  }
  return check->moveAsideDamaged(finding);
}
