#include "download/zrfssyncretrymanager.h"

#include <thread>
#include <utility>

#include "audit/zrauditdump.h"
#include "db/zrdatabasestatus.h"
#include "download/zrfilereleaser.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsretryengine.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"

namespace {

ZrLogger* retryManagerLog() {
  static ZrLogger* const log = zrGetLogger(L"fs.sync.retry");
  return log;
}

std::wstring retryKeyOf(ZrFsSyncRetryManager::RetryInfo::Type type, const ZrDsId& dsid) {
  switch (type) {
    case ZrFsSyncRetryManager::RetryInfo::kUpdate:
      return dsid.getPath() + L",update";
    case ZrFsSyncRetryManager::RetryInfo::kRemove:
      return dsid.getPath() + L",remove";
    default:
      return dsid.getPath() + L",replace";
  }
}

}  // namespace

ZrFsSyncRetryManager::RetryInfo::RetryInfo(Type type, const ZrDsId& dsid)
    : type(type), dsid(dsid), key(retryKeyOf(type, dsid)) {}

ZrFsSyncRetryManager::RetryInfo::~RetryInfo() = default;

void ZrFsSyncRetryManager::RetryUpdateInfo::perform(ZrFsSyncRetryManager& manager) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (manager.session().getObject(object, dsid) != 0 || !object) return;  // the session logged it
  manager.engine().handleDsUpdate(std::move(object));
}

void ZrFsSyncRetryManager::RetryRemoveInfo::perform(ZrFsSyncRetryManager& manager) {
  std::unique_ptr<ZrFsInfo> record;
  if (manager.db().getFsInfoByDsId(dsid, record) != DBS_SUCCESS || !record) return;
  manager.engine().removeLocalItem(*record);
}

ZrFsSyncRetryManager::RetryReplaceInfo::RetryReplaceInfo(const ZrDsId& dsid,
                                                         ZrFsDownloadListener::ZrFileReleaser& releaser,
                                                         const ZrFsFilePath& path, uint32_t tries)
    : RetryInfo(kReplace, dsid),
      releaser(std::make_unique<ZrFsDownloadListener::ZrFileReleaser>(releaser)),
      path(path),
      tries(tries) {}

ZrFsSyncRetryManager::RetryReplaceInfo::~RetryReplaceInfo() = default;

void ZrFsSyncRetryManager::RetryReplaceInfo::perform(ZrFsSyncRetryManager&) {
  releaser->retryReplaceOriginal(path, tries);
}

ZrFsSyncRetryManager::ZrFsSyncRetryManager(ZrTaskManager* pool, ZrFsDb& db, ZrDatastoreSession& session,
                                           ZrFsRetryEngine& engine)
    : m_db(db), m_session(session), m_engine(engine), m_group(std::make_unique<ZrTaskGroup>(pool, true)) {
  m_group->setName(L"ZrFsSyncRetryManager");
  m_group->start();
  m_timer.watch(m_group.get());
}

ZrFsSyncRetryManager::~ZrFsSyncRetryManager() {
  // No round starts after this, and one that runs is waited for.
  m_anchor.invalidate();
  m_timer.unwatch(m_group.get());
  m_group->stop();
}

void ZrFsSyncRetryManager::setFlagAndSave(ZrFsInfo& record, uint32_t bit, const wchar_t* what) {
  if ((record.getRecoFlags() & bit) != 0) return;
  record.setRecoFlags(record.getRecoFlags() | bit);
  // The bit goes on the record as stored, and nothing else of the caller's
  // copy: the copy was read a while ago, and saved whole it would undo what
  // other threads saved since (a release's final record of the file it put
  // in place would name the old version again). A record removed since is
  // not made again. The mark keeps reco_chid, so it does not stamp the
  // record as reached by the running pass: a file deleted while the engine
  // was stopped, whose newer version came down before the start-up pass,
  // waits for that pass to find it gone.
  const ZrDatabaseStatus status = m_db.addRecoFlags(record.getDsId(), bit);
  if (status != DBS_SUCCESS && status != DBS_NOT_FOUND) {
    ZR_LOG_LOC(retryManagerLog(), ZR_LOG_ERROR,
               what << L" (" << record << L") failed saving in db with status " << static_cast<int>(status));
  }
}

void ZrFsSyncRetryManager::retryUpdateLater(ZrFsInfo& record) {
  addRetry(std::make_unique<RetryUpdateInfo>(record.getDsId()));
  setFlagAndSave(record, ZrFsInfo::kRetryUpdate, L"retryUpdateLater");
}

void ZrFsSyncRetryManager::retryUpdateLater(const ZrDsId& dsid) { addRetry(std::make_unique<RetryUpdateInfo>(dsid)); }

void ZrFsSyncRetryManager::retryRemoveLater(ZrFsInfo& record) {
  addRetry(std::make_unique<RetryRemoveInfo>(record.getDsId()));
  setFlagAndSave(record, ZrFsInfo::kRetryRemove, L"retryRemoveLater");
}

void ZrFsSyncRetryManager::retryReplaceFile(ZrFsInfo& record, ZrFsDownloadListener::ZrFileReleaser& releaser,
                                            const ZrFsFilePath& path, uint32_t tries) {
  // The record may belong to the releaser, whose copy takes it over: its
  // flags are read before and written through the copy's record after.
  const ZrDsId dsid = record.getDsId();
  auto replace = std::make_unique<RetryReplaceInfo>(dsid, releaser, path, tries);
  ZrFsInfo* held = replace->releaser->getRecord();
  ZrFsInfo& target = held != nullptr ? *held : record;
  {
    ZrMutexLock lock(m_lock);
    RetryReplaceInfo* listed = listedReplaceLocked(dsid);
    if (listed != nullptr && listed->path == replace->path) return;  // waiting already; the new copy goes
  }
  // Saved while the retry is still this call's own: once listed, a round
  // may run it, save the record it holds and free it at any moment. The
  // bit goes on the record as stored: the copy held is the one the release
  // read when it began, and saved whole it would undo what other threads
  // saved since (a waiting removal's mark, say). A record gone is not made
  // again.
  if ((target.getRecoFlags() & ZrFsInfo::kRetryUpdate) == 0) {
    target.setRecoFlags(target.getRecoFlags() | ZrFsInfo::kRetryUpdate);
    if (const ZrDatabaseStatus status = m_db.addRecoFlags(dsid, ZrFsInfo::kRetryUpdate);
        status != DBS_SUCCESS && status != DBS_NOT_FOUND) {
      ZR_LOG_LOC(retryManagerLog(), ZR_LOG_ERROR,
                 L"retryReplaceFile (" << target << L") failed saving in db with status " << static_cast<int>(status));
    }
  }

  // The look for an older replacement and the entry of this one are one
  // step, so that two callers never both find the list free of the file.
  std::unique_ptr<RetryInfo> superseded;
  const std::wstring key = replace->key;
  bool listedThis = false;
  bool schedule = false;
  {
    ZrMutexLock lock(m_lock);
    RetryReplaceInfo* listed = listedReplaceLocked(dsid);
    if (listed != nullptr && listed->path == replace->path) return;  // listed meanwhile
    const bool reAdded = m_inside && m_performing == replace->key && m_roundThread == std::this_thread::get_id();
    if (listed != nullptr && reAdded) {
      // The retry that runs failed again, but a newer version of the file
      // was listed while it ran: this older one gives way.
      superseded = std::move(replace);
    } else {
      if (listed != nullptr) superseded = takeRetryLocked(listed);
      schedule = addRetryLocked(std::move(replace));
      listedThis = true;
    }
  }
  if (superseded) {
    auto* old = static_cast<RetryReplaceInfo*>(superseded.get());
    old->releaser->retryReplaceOriginalCancel(old->path);
    superseded.reset();
  }
  if (!listedThis) return;
  ZR_LOG(retryManagerLog(), ZR_LOG_INFO, L"addRetry (" << key << L").");
  if (schedule) scheduleRetries();
}

void ZrFsSyncRetryManager::clearRetryFlags(ZrFsInfo& record, ZrFsDb& db) {
  if ((record.getRecoFlags() & ZrFsInfo::kRetryUpdate) == 0) return;
  record.setRecoFlags(record.getRecoFlags() & ~ZrFsInfo::kRetryUpdate);
  // As with a mark: only the bit, on the record as stored (see
  // setFlagAndSave).
  const ZrDatabaseStatus status = db.clearRecoFlags(record.getDsId(), ZrFsInfo::kRetryUpdate);
  if (status != DBS_SUCCESS && status != DBS_NOT_FOUND) {
    ZR_LOG_LOC(retryManagerLog(), ZR_LOG_ERROR,
               L"clearRetryFlags (" << record << L") failed saving in db with status " << static_cast<int>(status));
  }
}

void ZrFsSyncRetryManager::addRetry(std::unique_ptr<RetryInfo> info) {
  const std::wstring key = info->key;
  bool added = false;
  bool schedule = false;
  {
    ZrMutexLock lock(m_lock);
    if (m_keys.count(key) == 0) {
      schedule = addRetryLocked(std::move(info));
      added = true;
    }
  }
  if (added) {
    ZR_LOG(retryManagerLog(), ZR_LOG_INFO, L"addRetry (" << key << L").");
  } else {
    ZR_LOG(retryManagerLog(), ZR_LOG_DEBUG2,
           L"addRetry (" << key << L") discarded retry because it is already scheduled.");
    info.reset();
  }
  if (schedule) scheduleRetries();
}

bool ZrFsSyncRetryManager::addRetryLocked(std::unique_ptr<RetryInfo> info) {
  m_keys[info->key] = true;
  m_retries.push_back(std::move(info));
  return m_retries.size() == 1 && !m_inside;
}

ZrFsSyncRetryManager::RetryReplaceInfo* ZrFsSyncRetryManager::listedReplaceLocked(const ZrDsId& dsid) {
  for (const auto& info : m_retries) {
    auto* replace = dynamic_cast<RetryReplaceInfo*>(info.get());
    if (replace != nullptr && replace->dsid.getPath() == dsid.getPath()) return replace;
  }
  return nullptr;
}

std::unique_ptr<ZrFsSyncRetryManager::RetryInfo> ZrFsSyncRetryManager::takeRetryLocked(const RetryInfo* info) {
  for (auto it = m_retries.begin(); it != m_retries.end(); ++it) {
    if (it->get() != info) continue;
    std::unique_ptr<RetryInfo> taken = std::move(*it);
    m_retries.erase(it);
    m_keys.erase(taken->key);
    return taken;
  }
  return nullptr;
}

void ZrFsSyncRetryManager::scheduleRetries() {
  ZrWeakHandle handle = m_anchor.handle();
  auto task = std::make_unique<ZrClosureTask>([this, handle] { handle.runIfAlive([this] { performRetries(); }); });
  m_timer.schedule(m_group.get(), std::move(task), m_timer.clock().now() + kRetryDelay);
}

void ZrFsSyncRetryManager::performRetries() {
  std::vector<std::unique_ptr<RetryInfo>> round;
  {
    ZrMutexLock lock(m_lock);
    m_inside = true;
    m_roundThread = std::this_thread::get_id();
    round.swap(m_retries);
    m_keys.clear();
  }
  const size_t n = round.size();
  ZR_LOG(retryManagerLog(), ZR_LOG_INFO, L"performRetries () starting with " << n << L" retries to perform.");
  for (size_t i = 0; i < n; ++i) {
    ZR_LOG(retryManagerLog(), ZR_LOG_DEBUG2,
           L"performRetries () " << round[i]->key << L" (retry " << (i + 1) << L" of " << n << L")");
    {
      ZrMutexLock lock(m_lock);
      m_performing = round[i]->key;
    }
    round[i]->perform(*this);
    round[i].reset();
  }
  size_t again = 0;
  {
    ZrMutexLock lock(m_lock);
    m_inside = false;
    m_performing.clear();
    again = m_retries.size();
  }
  ZR_LOG(retryManagerLog(), ZR_LOG_DEBUG2,
         L"performRetries () completed with " << again << L" retries that got rescheduled.");
  if (again != 0) scheduleRetries();
  m_roundsCompleted.fetch_add(1, std::memory_order_acq_rel);
}

bool ZrFsSyncRetryManager::hasRetry(RetryInfo::Type type, const ZrDsId& dsid) {
  const std::wstring key = retryKeyOf(type, dsid);
  ZrMutexLock lock(m_lock);
  return m_keys.count(key) != 0;
}

size_t ZrFsSyncRetryManager::retryCount() {
  ZrMutexLock lock(m_lock);
  return m_retries.size();
}

void ZrFsSyncRetryManager::dump(ZrAuditDump& dump) {
  struct Row {
    int32_t type;
    std::wstring dsid;
    std::wstring key;
  };
  bool inside = false;
  std::vector<Row> rows;
  std::vector<std::wstring> keys;
  {
    ZrMutexLock lock(m_lock);
    inside = m_inside;
    for (const auto& info : m_retries) rows.push_back({info->type, info->dsid.getPath(), info->key});
    for (const auto& entry : m_keys) keys.push_back(entry.first);
  }
  dump.startElement(L"retrymanager");
  dump.writeAttribute(L"inside", inside);
  if (!rows.empty()) {
    dump.startElement(L"retryinfos");
    dump.writeAttribute(L"size", static_cast<uint64_t>(rows.size()));
    for (const Row& row : rows) {
      dump.startElement(L"retry");
      dump.writeAttribute(L"type", row.type);
      dump.writeAttribute(L"dsid", row.dsid);
      dump.writeAttribute(L"key", row.key);
      dump.endElement();
    }
    dump.endElement();
  }
  if (!keys.empty()) {
    dump.startElement(L"retrykeys");
    dump.writeAttribute(L"size", static_cast<uint64_t>(keys.size()));
    for (const std::wstring& key : keys) {
      dump.startElement(L"retry");
      dump.writeAttribute(L"key", key);
      dump.endElement();
    }
    dump.endElement();
  }
  dump.endElement();
}
