/*
 * Runs a volume kept in one local database: it opens and closes the database, owns the parts that
 * do queries, searches and writes, and gives them shared reads and transactions. The query methods
 * hold m_stateLock for reading, while open, close and setDatabase take it for writing. open checks
 * the file, loads or creates the volume info in one transaction, then releases the lock for steps
 * that call back into the volume. close stops the background writers before it takes the lock,
 * because they write to this volume too. A server's damaged database is kept and fails the open; a
 * client's replica is moved aside and started again.
 */
#include "localvolume/zrlocalvolume.h"

#include <memory>
#include <utility>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrclientbootstrap.h"
#include "localvolume/zrdatabasehealthcheck.h"
#include "localvolume/zrgroupedsaves.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumelock.h"
#include "localvolume/zrlocalvolumequeries.h"
#include "localvolume/zrlocalvolumesearch.h"
#include "localvolume/zrlocalvolumewrites.h"
#include "localvolume/zrorphanupdatescheduler.h"
#include "localvolume/zrpostconflictresolutioncallback.h"
#include "localvolume/zrpreconflictresolutioncallback.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrqueryresultcache.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "localvolume/zrvolumeidsource.h"
#include "localvolume/zrvolumemetricaggregator.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "membershipcache/zrmembershipcache.h"
#include "monitor/zrplatformmonitoragent.h"
#include "query/zrrecursivemembershipquerytester.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "searchprocessor/zrsearchqueryprocessormetrics.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrtimeutil.h"
#include "volume/zrbucketaccesscache.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrvolumeexception.h"

namespace {

// Platform event of a server volume that failed to open.
constexpr wchar_t kFatalCategory[] = L"volume";
constexpr wchar_t kOpenFailedEvent[] = L"volume open failed";

ZrDsId volumeInfoDsId() {
  ZrDsId path;
  ZrDsIdManager::instance()->getVolInfoDsId(path);
  return path;
}

// Why a server's damaged database is not opened: its file and what was
// found.
std::wstring keptDamageText(const std::wstring& file, const std::wstring& finding) {
  return L"the server volume's database \"" + file + L"\" is damaged (" + finding +
         L"); it was left as it is: restore it from a backup, or move it away to start with an empty volume";
}

}  // namespace

ZrLocalVolume::ZrLocalVolume()
    : m_log(zrGetLogger(L"datastore.local_volume")),
      m_membershipCache(std::make_unique<ZrMembershipCache>()),
      m_loginManager(ZrLoginManager::instance()),
      m_search(std::make_unique<ZrLocalVolumeSearch>(*this)),
      m_metricAggregator(std::make_unique<ZrVolumeMetricAggregator>()),
      m_taskManager(std::make_unique<ZrThreadTaskManager>(L"ZrLocalVolume")) {
  setAssignNewUsers(true);
  // The access rules and the queries read only inside an operation, which
  // holds the state lock; the checker cannot see it through the callback.
  m_access = std::make_unique<ZrLocalVolumeAccess>([this](const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) {
    m_stateLock.assertReaderHeld();
    return readObject(path, out, nullptr);
  });
  // The queries hold bare pointers to parts this volume owns, so replacing one, as close does with
  // the membership cache and setDatabase with the database, must hand the new pointer over too.
  ZrLocalVolumeQueries::Dependencies dependencies;
  dependencies.access = m_access.get();
  dependencies.membershipCache = m_membershipCache.get();
  dependencies.taskManager = m_taskManager.get();
  dependencies.recordReader = [this](const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
    m_stateLock.assertReaderHeld();
    return getFromDb(path, out, nullptr);
  };
  m_queries = std::make_unique<ZrLocalVolumeQueries>(std::move(dependencies));
  // Queries are opened and closed under the state lock.
  m_queries->setRequestCounter([this](int32_t requestType, const std::wstring& agentName) {
    m_stateLock.assertReaderHeld();
    m_metricAggregator->countRequest(m_volumeId, requestType, agentName);
  });
  m_writes = std::make_unique<ZrLocalVolumeWrites>(*this);
}

ZrLocalVolume::~ZrLocalVolume() {
  // An open batch holds the state lock's read side, which close takes for
  // writing.
  m_writes->abandonOpenBatches();
  try {
    close();
  } catch (const std::exception& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"close failed while destroying the volume: " << e.what());
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"close failed while destroying the volume: " << e.text());
  }
  // The group may run on a pool set from outside, which this volume does not stop, so its tasks
  // are cancelled while the members they use still exist.
  if (m_serverTaskGroup) m_serverTaskGroup->cancelAll(true);
  m_serverTaskGroup.reset();
  // The remaining parts go with the members, the database last of the
  // parts that use it.
}

// ---- Configuration ----

void ZrLocalVolume::setDatabase(std::unique_ptr<ZrDatabase> database) {
  ZrWriterLock state(m_stateLock);
  // A missing database counts as one without locking of its own. The flag is atomic, so it can be
  // read without the state lock.
  m_needsVolumeLock.store(database == nullptr || !database->hasInternalLocking(), std::memory_order_release);
  // This frees the old database while the queries still point at it; the writer lock keeps them
  // out until the next line gives them the new one.
  m_database = std::move(database);
  m_queries->setDatabase(m_database.get());
  m_writes->forgetKeptQuotas();
}

void ZrLocalVolume::setServer(bool server) {
  // Takes no lock, so it belongs before open, which chooses the server or client path by this
  // flag.
  m_server = server;
  m_queries->setServer(server);
}

void ZrLocalVolume::setVolumeId(uint32_t volumeId) {
  ZrWriterLock state(m_stateLock);
  // The id is kept twice: m_volumeId for code under the state lock, and the atomic copy for
  // getVolumeId, which takes no lock. Zero means not configured: a client then adopts the stored
  // id or asks the server, while a server can open an existing volume but not create one.
  m_volumeId = volumeId;
  m_publishedVolumeId.store(volumeId, std::memory_order_release);
}

void ZrLocalVolume::setBootstrapChannelFactory(BootstrapChannelFactory factory) {
  m_bootstrapChannelFactory = std::move(factory);
}

void ZrLocalVolume::setClientBootstrap(std::unique_ptr<ZrClientBootstrap> bootstrap) {
  m_clientBootstrap = std::move(bootstrap);
}

void ZrLocalVolume::setOrphanManagerFactory(OrphanManagerFactory factory) {
  m_orphanManagerFactory = std::move(factory);
}

void ZrLocalVolume::setSavedLoginRecordMaker(std::unique_ptr<ZrSavedLoginRecordMaker> maker) {
  m_savedLoginRecordMaker = std::move(maker);
}

void ZrLocalVolume::setLoginManager(ZrLoginManager* manager) { m_loginManager = manager; }

void ZrLocalVolume::setQueryResultCache(std::unique_ptr<ZrQueryResultCache> cache) {
  m_queryResultCache = std::move(cache);
}

void ZrLocalVolume::setProcessStopper(ProcessStopper stopper) { m_processStopper = std::move(stopper); }

// ---- Opening ----

void ZrLocalVolume::open() {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"open");
  // The steps that run with the state lock released, after the first hold:
  // the client bootstrap (it calls back into the volume) and the start of a
  // server's orphan manager (it writes at once).
  bool bootstrap = false;
  ZrOrphanUpdateScheduler* orphans = nullptr;
  {
    ZrWriterLock state(m_stateLock);
    try {
      // True for a client whose volume info was just created, also after a damaged replica was
      // replaced. A volume that already had its info skips the bootstrap.
      bootstrap = openLocked() && !m_server;
      if (m_server) {
        startServerParts();
        orphans = m_orphanManager.get();
      }
      // Registered after openLocked, because the volume id may become known only there.
      m_search->getMetrics().registerMetrics(m_volumeId);
    } catch (...) {
      failOpen();
      throw;
    }
  }
  try {
    if (bootstrap) {
      if (m_clientBootstrap) runClientBootstrap();
      ZrWriterLock state(m_stateLock);
      // Sent even when no client bootstrap is set; when one is, it has finished by now. The
      // channel made by initVolumeInfo is no longer needed after this.
      m_loginManager->notifyVolBootstrapDone();
      m_bootstrapChannel.reset();
    }
    if (orphans != nullptr) orphans->start();
  } catch (...) {
    ZrWriterLock state(m_stateLock);
    failOpen();
    throw;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"~open");
}

void ZrLocalVolume::runClientBootstrap() {
  try {
    m_clientBootstrap->bootstrapClient(*this);
  } catch (...) {
    // The volume info is committed already: without it gone, the next open
    // would find an existing volume and never fetch what the bootstrap
    // stores.
    ZrWriterLock state(m_stateLock);
    // The order matters: removing the info needs the database still open, and marking the volume
    // closed makes failOpen close the database and stop the pool.
    forgetNewVolumeInfo();
    setOpen(false);
    throw;
  }
}

void ZrLocalVolume::forgetNewVolumeInfo() {
  bool forgotten = false;
  try {
    std::unique_ptr<ZrTxn> txn = m_database->createTxn();
    // A failed step ends the chain before the commit, so forgotten is true only when the removal
    // was committed. A ZrException is logged and not passed on, so that the bootstrap's own error
    // reaches the caller.
    forgotten = txn && txn->start() == DBS_SUCCESS && m_database->remove(volumeInfoDsId(), txn.get()) == DBS_SUCCESS &&
                txn->commit() == DBS_SUCCESS;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removing the new volume info threw " << e.text());
  }
  if (forgotten) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"the client bootstrap did not finish: the volume is bootstrapped again at its next open");
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"the client bootstrap did not finish and the new volume info could not be removed: the next open "
               L"finds the volume without its bootstrap records");
  }
}

void ZrLocalVolume::failOpen() {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"error opening volume");
  if (!isOpen()) abandonOpen();
  // A client ends its process here. A server reports the event and returns, so that open can pass
  // the error on to its caller.
  if (!m_server) stopProcess(kOpenFailureExitCode);
  ZrPlatformMonitorAgent::instance()->fatalEvent(kFatalCategory, kOpenFailedEvent);
}

bool ZrLocalVolume::openLocked() {
  if (!m_database) ZR_THROW(m_log, ZrVolumeException(L"no database set"));
  m_taskManager->setNumThreads(1);
  m_taskManager->start();
  if (m_server) m_database->validateRecords = true;
  if (!m_server) {
    // The tester stays owned here while the queries get a bare pointer. It may be null, and then
    // the queries are not given one.
    m_recursiveMembershipTester = m_database->makeRecursiveMembershipTester();
    if (m_recursiveMembershipTester) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"initializing bdb recursive membership support");
      m_queries->setRecursiveTester(m_recursiveMembershipTester.get());
    }
  }
  // A replica's damaged file is moved aside before anything opens it; the
  // volume then starts over with an empty database instead of failing at
  // every start. A server's database is the original: damage leaves it as
  // it is and fails the open.
  const bool original = m_server || m_database->mode == ZrDatabase::MODE_SERVER;
  // A client whose database is in MODE_SERVER counts as original too. For these, any verdict but
  // healthy ends the open before the database is opened.
  if (original) {
    std::wstring file;
    std::wstring finding;
    if (ZrDatabaseHealthCheck::checkBeforeOpenKeeping(*m_database, file, finding) !=
        ZrDatabaseHealthCheck::Verdict::kHealthy) {
      ZR_THROW(m_log, ZrVolumeException(keptDamageText(file, finding)));
    }
  } else if (ZrDatabaseHealthCheck::checkBeforeOpen(*m_database, m_rebuildHook) ==
             ZrDatabaseHealthCheck::Verdict::kCouldNotMove) {
    ZR_THROW(m_log, ZrVolumeException(L"the database is damaged and could not be moved aside"));
  }
  // Reached with a healthy file or with one just moved aside; in the second case the open below
  // starts an empty database. The monitor is told false until that open has succeeded.
  ZrPlatformMonitorAgent* agent = ZrPlatformMonitorAgent::instance();
  agent->databaseStatus(false);
  m_database->open();
  agent->databaseStatus(true);

  std::wstring damage;
  InfoLoad loaded = loadVolumeInfo(damage);
  if (loaded == InfoLoad::kDamaged) {
    // Damage the check before the open cannot see: the database is moved
    // aside as the check moves it, and the volume starts over in a new one.
    agent->databaseStatus(false);
    m_database->close();
    if (original) ZR_THROW(m_log, ZrVolumeException(keptDamageText(m_database->storeName(), damage)));
    if (ZrDatabaseHealthCheck::moveAsideAfterOpen(*m_database, damage, m_rebuildHook) !=
        ZrDatabaseHealthCheck::Verdict::kMovedAside) {
      ZR_THROW(m_log, ZrVolumeException(L"the database is damaged and could not be moved aside"));
    }
    m_database->open();
    agent->databaseStatus(true);
    // The new database holds no volume info, so this load normally answers kCreated, which on a
    // client brings the bootstrap with it. The replacement is tried just once: damage in the new
    // database fails the open instead of looping.
    loaded = loadVolumeInfo(damage);
    if (loaded == InfoLoad::kDamaged) ZR_THROW(m_log, ZrVolumeException(L"the new database is damaged: " + damage));
  }
  setOpen(true);
  // Configured last, as it needs the volume id, which loadVolumeInfo may have read or fetched just
  // now.
  m_membershipCache->configure(m_cacheSizeKb, static_cast<int32_t>(m_volumeId), m_database.get(),
                               m_membershipsThreshold);
  return loaded == InfoLoad::kCreated;
}

void ZrLocalVolume::abandonOpen() {
  // A failed open leaves nothing running, so that it can be tried again.
  try {
    // An error while cleaning up is logged and swallowed, so that the error that failed the open
    // is the one the caller sees.
    if (m_database && m_database->isOpen) m_database->close();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"closing the database after a failed open: " << e.text());
  }
  m_taskManager->stop();
  m_bootstrapChannel.reset();
}

// One transaction covers the lookup, a client's login info and the reserved change ids. Leaving by
// a throw or with kDamaged skips the commit, so a half-made volume is not stored. The result tells
// openLocked whether the volume was there, was created or has to be replaced.
ZrLocalVolume::InfoLoad ZrLocalVolume::loadVolumeInfo(std::wstring& damage) {
  damage.clear();
  std::unique_ptr<ZrTxn> txn = m_database->createTxn();
  if (!txn || txn->start() != DBS_SUCCESS) ZR_THROW(m_log, ZrVolumeException(L"start txn failed"));
  const ZrDsId infoPath = volumeInfoDsId();
  InfoLoad loaded = InfoLoad::kLoaded;
  std::unique_ptr<ZrRecord> record;
  // damage is filled just for a record the database reports as damaged. Other failures give ERROR
  // too but leave it empty, so they throw below rather than have the database moved aside.
  const int32_t status = getFromDb(infoPath, record, txn.get(), &damage);
  if (status == OK) {
    std::unique_ptr<ZrDatastoreObject> object;
    try {
      object = ZrDatastoreObject::createFromRecord(std::move(record));
    } catch (const ZrException& e) {
      // Nothing was written: the transaction is abandoned with its scope.
      damage = L"the volume info record does not load: " + e.text();
      return InfoLoad::kDamaged;
    }
    // On a client, a volume info that loads as something else, or without
    // its ids, is damage too: the replica is rebuilt rather than failing
    // every start. A server's volume is the original, so its open fails
    // (checkVolumeInfo) and is left to its operator.
    const auto* info = dynamic_cast<const ZrLocalVolumeInfo*>(object.get());
    if (!m_server && (info == nullptr || info->getChidSaved() == 0 || info->getVolumeId() == 0)) {
      damage = L"the volume info record is invalid or corrupt";
      return InfoLoad::kDamaged;
    }
    checkVolumeInfo(std::move(object));
  } else if (!damage.empty()) {
    return InfoLoad::kDamaged;
  } else if (status == NOT_FOUND) {
    // Makes the info in memory only; reserveChangeIdBlock below writes it within this transaction.
    initVolumeInfo();
    loaded = InfoLoad::kCreated;
    if (!m_server) saveLoginInfo(txn.get());
  } else {
    ZR_THROW(m_log, ZrVolumeException(L"vol info lookup failed with status " + std::to_wstring(status)));
  }
  reserveChangeIdBlock(txn.get());
  if (txn->commit() != DBS_SUCCESS) ZR_THROW(m_log, ZrVolumeException(L"commit txn failed"));
  return loaded;
}

void ZrLocalVolume::initVolumeInfo() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"initializing new volume info");
  auto info = std::make_unique<ZrLocalVolumeInfo>();
  if (m_volumeId == 0) {
    if (m_server) ZR_THROW(m_log, ZrVolumeException(L"volume id not set"));
    ZR_LOG(m_log, ZR_LOG_INFO, L"bootstrapping client volume ID from server");
    m_loginManager->notifyVolBootstrapStarting();
    // The channel lives in a member until open has finished the bootstrap or abandonOpen drops it.
    // A missing channel counts as id 0 and fails the open.
    m_bootstrapChannel = m_bootstrapChannelFactory ? m_bootstrapChannelFactory() : nullptr;
    const int32_t id = m_bootstrapChannel ? m_bootstrapChannel->requestVolumeId() : 0;
    if (id == 0) ZR_THROW(m_log, ZrVolumeException(L"Bootstrap failed"));
    m_volumeId = static_cast<uint32_t>(id);
    m_publishedVolumeId.store(m_volumeId, std::memory_order_release);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"bootstrapped volume with ID " << m_volumeId);
  }
  info->setVolumeId(m_volumeId);
  info->setChidSaved(ZrLocalVolumeInfo::kInitialChidSaved);
  info->setSchema(kSchemaVersion);
  info->setDsId(volumeInfoDsId());
  // m_volumeInfo is guarded by m_chidLock, taken here while open already holds the state lock;
  // taking the two in the other order elsewhere could deadlock.
  ZrWriterLock chid(m_chidLock);
  m_volumeInfo = std::move(info);
}

void ZrLocalVolume::checkVolumeInfo(std::unique_ptr<ZrDatastoreObject> object) {
  auto* info = dynamic_cast<ZrLocalVolumeInfo*>(object.get());
  if (info == nullptr || info->getChidSaved() == 0 || info->getVolumeId() == 0)
    ZR_THROW(m_log, ZrVolumeException(L"invalid or corrupt vol info"));
  // Only the low 32 bits of "vid" are the id.
  const auto stored = static_cast<uint32_t>(info->getVolumeId());
  // Zero means no id was configured, and the stored one is taken over. A configured id must match,
  // so a volume is not opened on another volume's database.
  if (m_volumeId != 0 && m_volumeId != stored) {
    ZR_THROW(m_log, ZrVolumeException(L"configured volume id " + std::to_wstring(m_volumeId) +
                                      L" does not match retrieved id " + std::to_wstring(stored)));
  }
  m_volumeId = stored;
  m_publishedVolumeId.store(stored, std::memory_order_release);
  if (info->getSchema() != kSchemaVersion) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Database schema " << info->getSchema() << L" not compatible with app schema " << kSchemaVersion
                                   << L" - delete databases and re-start");
    stopProcess(kSchemaMismatchExitCode);
  }
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"retrieved vol info with vid=" << info->getVolumeId() << L", schema=" << info->getSchema() << L", and chid="
                                         << info->getChidSaved());
  // info points at the same object, so giving it up here and taking it below moves ownership to
  // m_volumeInfo under its narrower type.
  object.release();
  ZrWriterLock chid(m_chidLock);
  m_volumeInfo.reset(info);
}

void ZrLocalVolume::saveLoginInfo(ZrTxn* txn) {
  ZrLoginInfo login;
  if (m_loginManager == nullptr || !m_loginManager->getLogin(login)) {
    ZR_THROW(m_log,
             ZrVolumeException(L"If we just bootstrapped the volume, we should have a login info, but we don't."));
  }
  std::unique_ptr<ZrRecord> record =
      m_savedLoginRecordMaker ? m_savedLoginRecordMaker->makeSavedLoginRecord(login) : nullptr;
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginInfoDsId(path);
  if (record == nullptr) ZR_THROW(m_log, ZrVolumeException(L"could not save login info"));
  ZrDatastoreObject::writeDsId(*record, path);
  // Written straight to the database within the caller's transaction, as the volume does not count
  // as open yet. A failure throws, so the new volume info is not committed without its login.
  if (m_database->saveRecord(path, *record, txn) != DBS_SUCCESS)
    ZR_THROW(m_log, ZrVolumeException(L"could not save login info"));
  ZR_LOG(m_log, ZR_LOG_INFO, L"Saved login info to local volume after volume bootstrap.");
}

void ZrLocalVolume::reserveChangeIdBlock(ZrTxn* txn) {
  ZrWriterLock chid(m_chidLock);
  const int64_t saved = m_volumeInfo->getChidSaved();
  // Rounds up to the next block, and goes a full block further when already on a boundary. If the
  // block were 1000, a saved mark of 2500 would give next 3000 and a new mark of 4000; opening
  // again at 4000 starts at 5000, above the block reserved before.
  const int64_t next = saved - (saved % kChangeIdBlock) + kChangeIdBlock;
  m_volumeInfo->setNextChangeId(next);
  m_volumeInfo->setChidSaved(next + kChangeIdBlock);
  if (m_database->saveRecord(volumeInfoDsId(), m_volumeInfo->getRecord(), txn) != DBS_SUCCESS)
    ZR_THROW(m_log, ZrVolumeException(L"could not save info"));
}

void ZrLocalVolume::startServerParts() {
  // A server may share a pool set from outside; otherwise the volume's own single thread does this
  // work.
  ZrTaskManager* pool = m_serverTaskManager != nullptr ? m_serverTaskManager : m_taskManager.get();
  m_serverTaskGroup = ZrTaskGroup::create(pool, true);
  m_serverTaskGroup->start();
  // A group that fails is undone, which a store that keeps nothing cannot
  // do.
  if (m_database->persists()) m_groupedSaves = std::make_unique<ZrGroupedSaves>(*this, pool);
  m_orphanManager = m_orphanManagerFactory ? m_orphanManagerFactory(*this) : nullptr;
  // Made before the lock is released: the orphan manager writes at once.
  m_bucketAccess = std::make_unique<ZrBucketAccessCache>(m_database.get());
}

void ZrLocalVolume::stopProcess(int exitCode) {
  if (m_processStopper) m_processStopper(exitCode);
  zr::terminateProcess(exitCode);
}

bool ZrLocalVolume::postReplicationTask(ZrTaskGroup* group, const ZrAuthToken& token, const ZrRecord& record,
                                        const std::wstring& text) {
  if (group == nullptr || m_replicatedGroupSaver == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"postReplicationTask: no " << (group == nullptr ? L"task group" : L"saver") << L" for " << text);
    return false;
  }
  // The task carries a bare pointer to this volume, so its group has to be cancelled before the
  // volume is destroyed, as the destructor does with m_serverTaskGroup.
  group->addTask(
      std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke4Task(group, m_replicatedGroupSaver, token, this, record, text)));
  return true;
}

int32_t ZrLocalVolume::loggedInUserId() const {
  return m_loginManager != nullptr ? m_loginManager->getUserId() : ZrLoginInfo::kNoUserId;
}

// ---- Closing ----

void ZrLocalVolume::close() {
  // The orphan manager stops first, without the state lock: stopping waits
  // for its running pass, which is a write of this volume.
  // So do the grouped saves: their running pass writes too.
  ZrOrphanUpdateScheduler* orphans = nullptr;
  ZrGroupedSaves* groupedSaves = nullptr;
  {
    ZrReaderLock state(m_stateLock);
    if (isOpen() && m_server) orphans = m_orphanManager.get();
    groupedSaves = m_groupedSaves.get();
  }
  if (orphans != nullptr) orphans->stop();
  if (groupedSaves != nullptr) groupedSaves->stop();
  // So does the volume's own pool: a server save's follow-ups (a conflict
  // copy, a deletion request) run on it and save to this volume.
  m_taskManager->stop();
  ZrWriterLock state(m_stateLock);
  m_groupedSaves.reset();
  // A volume that never opened, or was closed before, ends here; that lets the destructor call
  // close in either state.
  if (!isOpen()) return;
  // A fresh cache: nothing filled, not ready.
  m_membershipCache = std::make_unique<ZrMembershipCache>();
  // The queries still point at the old cache, freed by the line above. The writer lock keeps them
  // out until they have the new pointer.
  m_queries->setMembershipCache(m_membershipCache.get());
  m_database->close();
  {
    ZrWriterLock mutexes(m_bucketMutexesLock);
    m_bucketMutexes.clear();
  }
  m_writes->forgetKeptQuotas();
  setOpen(false);
}

// ---- State ----

bool ZrLocalVolume::isPersistent() const {
  ZrReaderLock state(m_stateLock);
  return m_database == nullptr || m_database->persists();
}

// Takes no lock, so it can also be called where the state lock is held; the acquire pairs with the
// release stores that publish the id.
uint32_t ZrLocalVolume::getVolumeId() const { return m_publishedVolumeId.load(std::memory_order_acquire); }

ZrMutex& ZrLocalVolume::getBucketMutex(int32_t bucket) {
  {
    // The common case, a mutex that exists already, needs just the shared lock, so lookups do not
    // hold each other up.
    ZrReaderLock reading(m_bucketMutexesLock);
    const auto it = m_bucketMutexes.find(bucket);
    if (it != m_bucketMutexes.end()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG3, L"bucket lock exists for " << bucket);
      return *it->second;
    }
  }
  ZrWriterLock writing(m_bucketMutexesLock);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"initializing bucket lock for " << bucket);
  // Between the two locks another thread may have made the mutex, so the slot is checked again;
  // replacing it would leave two threads locking different mutexes for one bucket. The mutex sits
  // on the heap, so the reference stays good while the map grows, until close clears it.
  std::unique_ptr<ZrMutex>& slot = m_bucketMutexes[bucket];
  if (!slot) slot = std::make_unique<ZrMutex>();
  return *slot;
}

// ---- Common operations ----

bool ZrLocalVolume::refusesUnstorablePath(const ZrDsId& path) const {
  return ZrLocalVolumeQueries::refusesUnstorablePath(m_log, L"Bad path", path);
}

void ZrLocalVolume::validatePath(const ZrDsId& path) const {
  // Checked on the wide text: once stored, a NUL would have cut the id short
  // and a value above U+10FFFF become U+FFFD, each naming another record.
  if (refusesUnstorablePath(path)) ZR_THROW(m_log, ZrVolumeException(L"invalid path"));
  if (path.getComponentCount() < 1 || !path.isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Bad path " << path.getPath());
    throw ZrVolumeException(L"invalid path");
  }
}

// Maps the database status to a volume status: success to OK, not found to NOT_FOUND, an invalid
// request to QUERY_DISALLOWED, and the rest, a missing database among them, to ERROR. out gets a
// fresh record even when the read fails, so callers must go by the status and not by the pointer.
int32_t ZrLocalVolume::getFromDb(const ZrDsId& path, std::unique_ptr<ZrRecord>& out, ZrTxn* txn, std::wstring* damage) {
  // The database binds the record to what it reads; a miss allocates no buffer.
  out = std::make_unique<ZrRecord>(ZrRecord::kUnbound);
  ZrDatabaseStatus status = DBS_NOT_OPEN;
  try {
    if (m_database) status = m_database->getRecord(path, *out, txn);
  } catch (const ZrException& e) {
    // A back end that throws fails like any other database error.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getRecord at " << path.getPath() << L" threw " << e.text());
    status = DBS_FAILURE;
  }
  if (status == DBS_SUCCESS) return OK;
  if (status == DBS_NOT_FOUND) return NOT_FOUND;
  if (status == DBS_DAMAGED) {
    // The database has logged and counted it; the caller gets no record.
    ZR_LOG(m_log, ZR_LOG_WARNING, L"getRecord at " << path.getPath() << L": the stored record is damaged");
    if (damage != nullptr) *damage = L"the record at " + path.getPath() + L" is damaged";
    return ERROR;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
             L"getRecord at " << path.getPath() << L" failed with DB status " << static_cast<int32_t>(status));
  return status == DBS_INVALID_REQUEST ? QUERY_DISALLOWED : ERROR;
}

// Unlike getFromDb, this leaves out empty unless it returns OK. A record that is read but does not
// load gives ERROR, so callers cannot tell it from a database failure.
int32_t ZrLocalVolume::readObject(const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out, ZrTxn* txn) {
  out.reset();
  std::unique_ptr<ZrRecord> record;
  const int32_t status = getFromDb(path, record, txn);
  if (status != OK) return status;
  try {
    out = ZrDatastoreObject::createFromRecord(std::move(record));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"record at " << path.getPath() << L" does not load: " << e.text());
    out.reset();
  }
  return out ? OK : ERROR;
}

// Turns a ZrException from either step into false, and hands the transaction to scope only once it
// has started; on false, scope is unchanged.
bool ZrLocalVolume::beginTransaction(ZrVolumeOperation& scope) {
  std::unique_ptr<ZrTxn> txn;
  try {
    if (m_database) txn = m_database->createTxn();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"createTxn threw " << e.text());
  }
  if (!txn) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"createTxn failed");
    return false;
  }
  ZrDatabaseStatus started = DBS_FAILURE;
  try {
    started = txn->start();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"start txn threw " << e.text());
  }
  if (started != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"start txn failed");
    return false;
  }
  scope.setTxn(std::move(txn));
  return true;
}

void ZrLocalVolume::registerPostConflictResolutionCallback(const ZrObjectType& type,
                                                           std::unique_ptr<ZrPostConflictResolutionCallback> callback) {
  // Entries stay in the order of registration, which is also the order the callbacks run in. No
  // lock is taken, so callbacks should be registered before the volume is in use.
  m_postConflictCallbacks.push_back(PostCallbackEntry{type, std::move(callback)});
}

void ZrLocalVolume::registerFileFilterCallback(const ZrObjectType& type,
                                               std::unique_ptr<ZrPreConflictResolutionCallback> callback) {
  m_fileFilterCallbacks.push_back(PreCallbackEntry{type, std::move(callback)});
}

std::vector<ZrPreConflictResolutionCallback*> ZrLocalVolume::getFileFilterCallbacks(const ZrObjectType& type) const {
  std::vector<ZrPreConflictResolutionCallback*> out;
  for (const PreCallbackEntry& entry : m_fileFilterCallbacks) {
    // An entry registered for a base type also serves the types derived from it. The pointers
    // handed out stay owned by the volume.
    if (type.isA(entry.type)) out.push_back(entry.callback.get());
  }
  return out;
}

std::vector<ZrPostConflictResolutionCallback*> ZrLocalVolume::getPostConflictResolutionCallbacks(
    const ZrObjectType& type) const {
  std::vector<ZrPostConflictResolutionCallback*> out;
  for (const PostCallbackEntry& entry : m_postConflictCallbacks) {
    if (type.isA(entry.type)) out.push_back(entry.callback.get());
  }
  return out;
}

bool ZrLocalVolume::runPostConflictResolutionCallbacks(ZrRecord& record, const ZrAuthToken& token, bool isNew) {
  // The type is asked anew for each entry, from the record as the earlier callbacks left it. On a
  // volume that has not started its server parts, the task group passed on is null.
  bool changed = false;
  for (PostCallbackEntry& entry : m_postConflictCallbacks) {
    // Every matching callback runs, also after one changed the record.
    if (record.getObjectType().isA(entry.type))
      changed = entry.callback->afterResolution(record, *this, token, m_serverTaskGroup.get(), isNew) || changed;
  }
  return changed;
}

// ---- Operations built elsewhere ----
// Not available yet: these answer ERROR (the asynchronous forms hand ERROR
// to their listener).

int32_t ZrLocalVolume::getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type, ZrTestOp* test,
                                         const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) {
  // Takes ownership at once, so the test is freed on every path.
  std::unique_ptr<ZrTestOp> owned(test);
  ZrReaderLock state(m_stateLock);
  return m_queries->getObjectWithTest(token, type, std::move(owned), path, out);
}

int32_t ZrLocalVolume::getQueryResultCount(const ZrAuthToken& token, ZrQuery* query, uint32_t* count) {
  // Checked once, outside the retries: a refusal is returned as it is and not tried again.
  const int32_t checked = m_queries->checkResultCount(token, *query);
  if (checked != OK) return checked;
  uint32_t counted = 0;
  const int32_t status = ZrLocalVolumeQueries::runWithRetries(
      m_log, ZrLocalVolumeQueries::kCountRetryLine, ZrLocalVolumeQueries::kCountOperation, [&] {
        // Each attempt takes both locks anew, so writers can get in between attempts. The volume
        // lock comes before the state lock, as in executeQuery and openQuery; mixing the order
        // could deadlock.
        ZrLocalVolumeLock lock(*this, ZrLocalVolumeLock::Side::kRead, 0);
        ZrReaderLock state(m_stateLock);
        return m_queries->countResults(token, *query, counted);
      });
  // The caller's count is left alone on failure, and a null count is allowed.
  if (status == OK && count != nullptr) *count = counted;
  return status;
}

int32_t ZrLocalVolume::executeQuery(const ZrAuthToken& token, ZrQuery* query) {
  return ZrLocalVolumeQueries::runWithRetries(m_log, ZrLocalVolumeQueries::kExecuteRetryLine,
                                              ZrLocalVolumeQueries::kExecuteOperation, [&] {
                                                ZrLocalVolumeLock lock(*this, ZrLocalVolumeLock::Side::kRead, 0);
                                                ZrReaderLock state(m_stateLock);
                                                return m_queries->executeOnce(token, *query);
                                              });
}

// The local volume runs it on the caller's thread.
int32_t ZrLocalVolume::executeQueryAsync(const ZrAuthToken& token, ZrQuery* query) {
  return executeQuery(token, query);
}

int32_t ZrLocalVolume::openQuery(const ZrAuthToken& token, ZrQuery* query) {
  ZrLocalVolumeLock lock(*this, ZrLocalVolumeLock::Side::kRead, 0);
  ZrReaderLock state(m_stateLock);
  return m_queries->openQuery(token, *query);
}

size_t ZrLocalVolume::openQueryCount() {
  ZrReaderLock state(m_stateLock);
  return m_queries->openQueryCount();
}

int32_t ZrLocalVolume::closeQuery(const ZrAuthToken& token, ZrQuery* query) {
  ZrReaderLock state(m_stateLock);
  return m_queries->closeQuery(token, *query);
}

// An execution has ended when executeQuery returns: nothing to stop.
int32_t ZrLocalVolume::stopQuery(const ZrAuthToken& /*token*/, ZrQuery* /*query*/) { return OK; }

int32_t ZrLocalVolume::executeFileFolderSearch(ZrSearchQuery& request) {
  return m_search->executeFileFolderSearch(request);
}

int32_t ZrLocalVolume::executeUserSearch(ZrSearchUserQuery& request) { return m_search->executeUserSearch(request); }

// ---- Open queries ----

void ZrLocalVolume::notifyOpenQueries(std::vector<std::unique_ptr<ZrQueryNotification>> updates) {
  // No lock is taken here. The list is passed on as an lvalue and stays owned by this call, so
  // what the queries leave in it is freed on return.
  m_queries->notifyOpenQueries(updates);
}
