#include "localvolume/zrdatabasehealthcheck.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "db/zrdatabase.h"
#include "event/zrfataleventsink.h"
#include "fs/zrfileop.h"
#include "localvolume/zrreplicarebuildhook.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"

namespace {

// The UTC time as "20261214T230501Z".
std::wstring utcStamp(int64_t wallMillis) {
  using namespace std::chrono;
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

ZrDatabaseHealthCheck::ZrDatabaseHealthCheck(std::unique_ptr<ZrDatabaseFileCheck> files)
    : m_log(zrGetLogger(kLoggerName)), m_files(std::move(files)) {}

ZrDatabaseHealthCheck::~ZrDatabaseHealthCheck() = default;

const wchar_t* ZrDatabaseHealthCheck::verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kHealthy:
      return L"healthy";
    case Verdict::kMovedAside:
      return L"moved aside";
    case Verdict::kCouldNotMove:
      return L"could not move";
    case Verdict::kDamagedKept:
      return L"damaged, kept";
  }
  return L"?";
}

ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::run(OnDamage onDamage) {
  m_finding.clear();
  m_movedAsidePath.clear();
  const std::wstring path = databasePath();
  if (!ZrDatabaseFileCheck::exists(path)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"no database at \"" << path << L"\" yet");
    return Verdict::kHealthy;
  }

  // Files in use (here or in another process) are never judged or moved;
  // their own open reports that they are busy.
  int error = 0;
  if (!m_files->holdFiles(error)) {
    ZR_LOG(m_log, ZR_LOG_WARNING,
           L"database \"" << path << L"\" is in use or its lock file cannot be taken (error " << error
                          << L"); not checked");
    return Verdict::kHealthy;
  }

  m_finding = m_files->inspect();
  if (m_finding.empty()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"database \"" << path << L"\" checked: healthy");
    m_files->releaseFiles();
    return Verdict::kHealthy;
  }
  Verdict verdict = Verdict::kDamagedKept;
  if (onDamage == OnDamage::kMoveAside) {
    verdict = moveAsideWithFinding();
  } else {
    ZR_LOG(m_log, ZR_LOG_ERROR,
           L"damaged database \"" << path << L"\": " << m_finding << L"; left as it is, it must not be opened");
    ZrFatalEventSink::report(kEventCategory, L"damaged database left in place: " + path);
  }
  m_files->releaseFiles();
  return verdict;
}

ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::moveAsideDamaged(const std::wstring& finding) {
  m_finding = finding;
  m_movedAsidePath.clear();
  const std::wstring path = databasePath();
  std::wstring obstacle;
  int error = 0;
  if (!ZrDatabaseFileCheck::exists(path)) {
    obstacle = L"the file is missing";
  } else if (!m_files->holdFiles(error)) {
    obstacle = L"its environment is in use (error " + std::to_wstring(error) + L")";
  }
  if (!obstacle.empty()) {
    ZR_LOG(m_log, ZR_LOG_ERROR,
           L"damaged database \"" << path << L"\": " << m_finding << L"; could not move it aside (" << obstacle
                                  << L"); it must not be opened");
    ZrFatalEventSink::report(kEventCategory, L"damaged database could not be moved aside: " + path);
    return Verdict::kCouldNotMove;
  }
  const Verdict verdict = moveAsideWithFinding();
  m_files->releaseFiles();
  return verdict;
}

ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::moveAsideWithFinding() {
  const std::wstring path = databasePath();
  int error = 0;
  if (!moveAside(m_files->filesToMove(), error)) {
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

void ZrDatabaseHealthCheck::announce() {
  if (m_hook == nullptr) return;
  try {
    m_hook->damagedDatabaseMovedAside(databasePath(), m_movedAsidePath);
  } catch (const std::exception& e) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"replica rebuild hook failed: " << zr::fromNarrow(e.what()));
  } catch (...) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"replica rebuild hook failed");
  }
}

bool ZrDatabaseHealthCheck::moveAside(const std::vector<std::wstring>& files, int& error) {
  const std::wstring main = databasePath();
  const std::wstring base = stamp();
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::wstring suffix = kDamagedInfix + base + (attempt == 1 ? L"" : L"-" + std::to_wstring(attempt));
    auto target = [&](const std::wstring& file) { return m_files->movedName(file, suffix); };
    bool taken = false;
    for (const std::wstring& file : files) taken = taken || ZrDatabaseFileCheck::exists(target(file));
    if (taken) continue;
    bool raced = false;
    for (size_t i = 0; i < files.size(); ++i) {
      const int rc = ZrFileOp::move(files[i], target(files[i]), /*replace=*/false, /*createParentDir=*/false);
      if (rc == 0) continue;
      if (i == 0 && ZrDatabaseFileCheck::exists(target(files[i]))) {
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

ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::checkBeforeOpen(ZrDatabase& database,
                                                                      ZrReplicaRebuildHook* hook) {
  if (database.isOpen) return Verdict::kHealthy;
  std::unique_ptr<ZrDatabaseFileCheck> files = database.makeFileCheck();
  if (!files) return Verdict::kHealthy;
  ZrDatabaseHealthCheck check(std::move(files));
  check.setRebuildHook(hook);
  return check.run();
}

ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::checkBeforeOpenKeeping(ZrDatabase& database, std::wstring& path,
                                                                             std::wstring& finding) {
  path.clear();
  finding.clear();
  if (database.isOpen) return Verdict::kHealthy;
  std::unique_ptr<ZrDatabaseFileCheck> files = database.makeFileCheck();
  if (!files) return Verdict::kHealthy;
  ZrDatabaseHealthCheck check(std::move(files));
  const Verdict verdict = check.run(OnDamage::kKeep);
  if (verdict != Verdict::kHealthy) {
    path = check.databasePath();
    finding = check.finding();
  }
  return verdict;
}

ZrDatabaseHealthCheck::Verdict ZrDatabaseHealthCheck::moveAsideAfterOpen(ZrDatabase& database,
                                                                         const std::wstring& finding,
                                                                         ZrReplicaRebuildHook* hook) {
  std::unique_ptr<ZrDatabaseFileCheck> files = database.makeFileCheck();
  if (!files || database.isOpen) {
    // Nothing on disk to set aside (a memory database), or files in use.
    ZR_LOG(zrGetLogger(kLoggerName), ZR_LOG_ERROR,
           L"damaged " << database.storeName() << L": " << finding << L"; it cannot be moved aside"
                       << (database.isOpen ? L" while it is open" : L""));
    return Verdict::kCouldNotMove;
  }
  ZrDatabaseHealthCheck check(std::move(files));
  check.setRebuildHook(hook);
  return check.moveAsideDamaged(finding);
}
