/*
 * Uploads a new version of a file as a delta against a version the server already has. The steps
 * are carried by a saved request object: this code creates it with its signature pending, a live
 * query reports its later changes, and once the signature is available the delta is written and
 * the request saved as patch pending. Completion, failure and an expired time limit end a request
 * by telling the askers and removing its temporary files and its record. The maps and sets of
 * requests are shared by callers, pool tasks and query reports, so they are used under m_lock; a
 * method ending in Locked expects its caller to hold it.
 */
#include "diffsync/zrdiffsyncmanager.h"

#include <chrono>
#include <memory>
#include <utility>

#include "config/zrconfigelement.h"
#include "diffsync/zrdiffsynclistener.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrdiffuploadstatusentry.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "filehash/zrrsyncsegmenteddelta.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "object/zrobject.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrclosuretask.h"
#include "task/zrduetasktimer.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace {
namespace diffsyncmgr {

constexpr wchar_t kRequestTypePath[] = L"ZrDiffSyncRequest.ZrFileGroup.ZrDatastoreObject";
constexpr char kHaveLocalTargetField[] = "have_local_target";
constexpr char kFullySyncedField[] = "fs";

ZrLogger* log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

void post(ZrTaskGroup* group, std::function<void()> body) { ZrClosureTask::post(group, std::move(body)); }

}  // namespace diffsyncmgr
}  // namespace

namespace dsm = diffsyncmgr;

// Turns records reported by the live query into request objects and passes them to
// notifyRequestUpdated. Exceptions end here with a log line, so one bad record does not reach the
// query's own code.
class ZrDiffSyncManager::QueryListener : public ZrQueryListener {
 public:
  QueryListener(ZrDiffSyncManager& owner, ZrDatastoreSession* session) : ZrQueryListener(session), m_owner(owner) {}
  using ZrQueryListener::handleUpdate;
  void handleError() override { ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"the query " << kQueryName << L" failed"); }
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (!record) return;
    try {
      std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
      // The record has been moved into the object, which lives until the end of this block;
      // notifyRequestUpdated must therefore not keep the reference. An object of another type is
      // ignored.
      if (auto* request = dynamic_cast<ZrDiffSyncRequest*>(object.get())) m_owner.notifyRequestUpdated(*request);
    } catch (const ZrException& e) {
      ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"notifyRequestUpdated: unhandled exception " << e.text());
    } catch (const std::exception& e) {
      ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"notifyRequestUpdated: unhandled exception " << e.what());
    }
  }

 private:
  ZrDiffSyncManager& m_owner;
};

// The signature's reference is only asked for to have it downloaded: the
// download's completion reports the request again; its failure ends the
// request, which nothing would report again.
class ZrDiffSyncManager::FileRefListener : public ZrFileRefListener {
 public:
  FileRefListener(ZrDiffSyncManager& owner, ZrTaskManager* manager) : ZrFileRefListener(manager), m_owner(owner) {}
  void handleReference(std::unique_ptr<ZrFileRef> fileRef) override {
    if (!fileRef) return;
    ZR_LOG(dsm::log(), ZR_LOG_INFO,
           L"handleReference: " << (fileRef->getGroup() != nullptr ? fileRef->getGroup()->getDsId().getPath()
                                                                   : std::wstring())
                                << L":" << fileRef->getKey());
    // The reference itself is not used: handleDeltaPending later finds the local copy through the
    // request's own file info.
    fileRef->release();
  }
  void handleError(std::unique_ptr<ZrObject> object, const wchar_t* message) override {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"signature download failed: " << (message != nullptr ? message : L""));
    // The object is the request whose signature was asked for.
    if (auto* request = dynamic_cast<ZrFileGroup*>(object.get())) {
      try {
        m_owner.signatureDownloadFailed(request->getDsId());
      } catch (const ZrException& e) {
        ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"signatureDownloadFailed: " << e.text());
      }
    }
  }

 private:
  ZrDiffSyncManager& m_owner;
};

// Built on the first call, which C++ makes safe against concurrent first calls, and never deleted,
// so the destructor does not run for this instance. Creating it starts nothing; start() does that.
ZrDiffSyncManager* ZrDiffSyncManager::instance() {
  static ZrDiffSyncManager* const s_instance = [] {
    Options options;
    options.registerForConfiguration = true;
    return new ZrDiffSyncManager(std::move(options));
  }();
  return s_instance;
}

// The base class reads options before they are moved into m_options, as bases are initialized
// first. m_storage reads m_options, so m_options has to be declared ahead of it in the class.
ZrDiffSyncManager::ZrDiffSyncManager(Options options)
    : ZrConfigListener(kComponentName, options.registerForConfiguration),
      ZrLifecycleListener(kComponentName),
      m_options(std::move(options)),
      m_storage(m_options.storage != nullptr ? *m_options.storage : *ZrStorageManager::instance()) {
  // Each hook left empty in the options gets the process-wide service as its default, so later
  // code calls the hooks without testing them. A hook given by the caller is kept.
  if (!m_options.makeSession) {
    m_options.makeSession = [](ZrTaskManager* callbacks) { return std::make_unique<ZrDatastoreSession>(callbacks); };
  }
  if (!m_options.userId) m_options.userId = [] { return ZrLoginManager::instance()->getUserId(); };
  if (!m_options.getFileReference) {
    m_options.getFileReference = [](ZrFileRefListener& listener, const ZrDsId& groupPath, const std::wstring& key,
                                    const std::wstring& cacheName, uint32_t priority, bool resumable, int32_t* error,
                                    bool override) {
      return ZrFileCacheManager::instance()->getFileReference(&listener, groupPath, key, cacheName, priority, resumable,
                                                              error, override);
    };
  }
  if (!m_options.postEvent) {
    m_options.postEvent = [](ZrDiffTransferStatusEvent* event) {
      ZrPlatformEventManager::instance()->postEvent(event);
    };
  }
}

// The order matters. The query closes first so that it feeds in no more requests, then the timer
// lets go of the task group before the group stops, and the session is destroyed only after the
// pool has stopped, because it was created with that pool for its callbacks. If start() never ran,
// the pointers are null and the guarded steps are skipped.
ZrDiffSyncManager::~ZrDiffSyncManager() {
  if (m_query) m_query->close();
  m_query.reset();
  m_queryListener.reset();
  if (m_tasks) {
    if (m_timer) m_timer->unwatch(m_tasks.get());
    m_tasks->stop();
  }
  m_timer.reset();
  m_fileRefListener.reset();
  if (m_session) m_session->close();
  m_tasks.reset();
  if (m_pool) m_pool->stop();
  m_session.reset();
}

// A null root or a missing element leaves the feature disabled. This sets flags and nothing more:
// start() reads m_enabled, and a manager already started keeps running when it turns false.
void ZrDiffSyncManager::configure(ZrConfigElement* root) {
  bool enabled = false;
  if (root != nullptr) {
    if (ZrConfigElementPtr element = root->getChild(kConfigElement, false)) {
      enabled = element->getBoolAttribute(kEnabledAttribute, false, false);
    }
  }
  ZrMutexLock lock(m_lock);
  m_enabled = enabled;
  m_configured = true;
}

// Takes effect at the next start(); it neither starts nor stops anything by itself.
void ZrDiffSyncManager::setEnabled(bool enabled) {
  ZrMutexLock lock(m_lock);
  m_enabled = enabled;
  m_configured = true;
}

// Holds m_lock for the whole setup, so other methods that take the lock see either no machinery or
// the finished one. A second call after a successful start returns at once.
void ZrDiffSyncManager::start() {
  ZrMutexLock lock(m_lock);
  if (m_started) return;
  // m_started stays false here, so a later call can still start the manager once it has been
  // enabled.
  if (!m_enabled) {
    ZR_LOG(dsm::log(), ZR_LOG_INFO, L"ZrDiffSyncManager not enabled.  This message should appear on all servers");
    return;
  }
  ZR_LOG(dsm::log(), ZR_LOG_INFO, L"Starting ZrDiffSyncManager.  This should only appear on clients");
  m_started = true;
  // The pool comes first because the task group, the session and the reference listener are all
  // built on it, and the timer can watch the group only once that exists.
  m_pool = std::make_unique<ZrThreadTaskManager>(kComponentName, false);
  m_pool->setNumThreads(kPoolThreads);
  m_pool->start();
  m_tasks = std::make_unique<ZrTaskGroup>(m_pool.get(), false);
  m_tasks->start();
  m_timer = std::make_unique<ZrDueTaskTimer>();
  m_timer->watch(m_tasks.get());
  m_session = m_options.makeSession(m_pool.get());
  m_fileRefListener = std::make_unique<FileRefListener>(*this, m_pool.get());

  const int32_t userId = m_options.userId();
  ZrAuthToken token;
  // The agent role is added with a bitwise or, so roles the token already has are kept.
  token.setRoles(static_cast<int32_t>(token.getRoles()) | kAgentRole);
  token.setAgentName(kComponentName);
  token.setUserId(userId);
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, userId);
  m_session->setWorkingPath(working);
  // The bucket is the user's id; requestDifferentialUpload takes it back from the session to
  // reserve the DsId of a new request there.
  m_session->setBucketId(userId);
  m_session->open(token);

  m_queryListener = std::make_unique<QueryListener>(*this, m_session.get());
  m_query = std::make_unique<ZrQuery>(m_session.get(), working, 0);
  m_query->setName(kQueryName);
  // Limits the reports to requests with a local target, the flag requestDifferentialUpload sets on
  // those it creates. Without it, requests whose file is not held here would also enter the state
  // handling.
  std::unique_ptr<ZrTestOp> test = std::make_unique<ZrEqualOp>(dsm::kHaveLocalTargetField, ZrValue(true));
  if (m_options.requireFullySynced) {
    test =
        std::make_unique<ZrAndOp>(std::move(test), std::make_unique<ZrEqualOp>(dsm::kFullySyncedField, ZrValue(true)));
  }
  m_query->addTest(ZrObjectType(dsm::kRequestTypePath), std::move(test));
  m_query->open(m_queryListener.get(), ZrQuery::kNotifyLive | ZrQuery::kNotifyLiveBatch, false);
  if (!m_query->isOpen()) ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"start: the query " << kQueryName << L" did not open");
}

// Builds the one key under which m_active, m_failed and m_listeners know a target version; the
// path "a/b" with the key "v2" gives "a/b/v2". The three stay in step only while they all use this
// form.
std::wstring ZrDiffSyncManager::targetKeyOf(const ZrDsId& target, const std::wstring& key) {
  return target.getPath() + L"/" + key;
}

// ---- Eligibility and hand-over ----

bool ZrDiffSyncManager::isEligibleForDifferentialUpload(ZrFileGroup& group, const std::wstring& key) {
  // Decides from the group's file infos and the record of earlier failures, without touching
  // storage. The answer is false until start() has run.
  ZrMutexLock lock(m_lock);
  // A request is itself a file group, holding the signature and the delta. Without this test,
  // uploading its delta could ask for a differential upload of the delta in turn.
  if (!m_started || dynamic_cast<ZrDiffSyncRequest*>(&group) != nullptr) return false;
  const std::wstring path = group.getDsId().getPath();
  // One failure is enough: requestFailedLocked records the version here, so it is not offered for
  // a delta again and the same failure is not repeated in a loop.
  if (m_failed.count(targetKeyOf(group.getDsId(), key)) != 0) {
    ZR_LOG(dsm::log(), ZR_LOG_DEBUG2,
           path << L":" << key << L" is not eligible for differential upload due to prior failure");
    return false;
  }
  const ZrFileInfo* version = group.getFileInfoByKey(key.c_str());
  const ZrFileInfo* previous = nullptr;
  // A version without a previous key has nothing to be compared with, so previous stays null and
  // the version is not eligible.
  if (version != nullptr && !version->getPreviousKey().empty()) {
    previous = group.getFileInfoByKey(version->getPreviousKey().c_str());
  }
  // The new version must be here and not yet on the server, while its predecessor must be on the
  // server, as the delta is made against that one. For example, v2 with a local copy qualifies
  // when v1 has been uploaded and v2 has at least kMinimumSize bytes; exactly that size is enough.
  const bool eligible = version != nullptr && previous != nullptr && version->hasLocalCopy() &&
                        !version->isPresentOnServer() && previous->isPresentOnServer() &&
                        version->getTotalSize() >= kMinimumSize;
  ZR_LOG(dsm::log(), ZR_LOG_DEBUG2,
         path << L":" << key
              << (eligible ? L" is eligible for differential upload" : L" is not eligible for differential upload"));
  return eligible;
}

// Keeps to one request per target version. The insert into m_active decides: the first asker finds
// the key new and posts the work, while a second asker for the same version only adds its listener
// and shares the outcome.
bool ZrDiffSyncManager::requestDiffSync(ZrFileGroup& group, const std::wstring& key, ZrDiffSyncListener* listener) {
  ZrMutexLock lock(m_lock);
  const ZrDsId target = group.getDsId();
  const std::wstring targetKey = targetKeyOf(target, key);
  if (m_active.insert(targetKey).second) {
    if (listener != nullptr) m_listeners[targetKey].insert(listener);
    // The work is posted because it reads and hashes the file, and because it takes m_lock itself
    // further on. The closure copies target and key, so it does not depend on the caller's group
    // staying alive.
    if (m_tasks) dsm::post(m_tasks.get(), [this, target, key] { requestDifferentialUpload(target, key); });
  } else {
    ZR_LOG(
        dsm::log(), ZR_LOG_DEBUG1,
        L"differential sync for " << target.getPath() << L":" << key << L" is already active/pending; adding listener");
    if (listener != nullptr) m_listeners[targetKey].insert(listener);
  }
  return true;
}

// ---- Creating a request ----

void ZrDiffSyncManager::requestDifferentialUpload(const ZrDsId& target, const std::wstring& key) {
  // Runs as a task of the group. It reserves a DsId, records the target, stores the target's hash
  // and saves the request; whichever step fails, the request ends in the failed state and the
  // askers are told below.
  ZR_LOG(dsm::log(), ZR_LOG_INFO, L"requestDifferentialUpload: " << target.getPath() << L":" << key);
  ZrDiffSyncRequest request;
  request.setState(ZrDiffSyncRequest::kSignaturePending);
  request.setTarget(target);
  request.setTargetKey(key);
  request.setHaveLocalTarget(true);
  try {
    ZrDsId id;
    const int32_t reserved = m_session->reserveDsId(static_cast<uint32_t>(m_session->getBucketId()), id);
    if (reserved != ZrVolume::OK) {
      ZR_THROW(dsm::log(), ZrDatastoreException(ZR_MSG(L"requestDifferentialUpload: no DsId, status " << reserved)));
    }
    // The id must be set before the next two calls, which file and find the target info under it.
    // Later it also shows whether a failure came before or after the reservation.
    request.setDsId(id);
    // Has to precede the status event, which is dropped with an error log when no target info is
    // filed for the request.
    initTargetInfo(request);
    fireStatusEvent(id, kRequested);
    // The hash is saved with the target before the request is saved, so whoever acts on the
    // request finds the hash already there.
    if (!checksumTarget(request)) {
      ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR,
                 L"target checksum failed - marking request at " << id.getPath() << L" as failed");
      request.setState(ZrDiffSyncRequest::kFailed);
    }
    // The query's report of this save still arms the time limit, since notifyRequestUpdated does
    // that before it drops stale reports.
    updateRequest(request);
  } catch (const ZrException& e) {
    // No request the query could report and no time limit is running: the
    // askers hear of the failure only from here.
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"requestDifferentialUpload: " << e.text());
    request.setState(ZrDiffSyncRequest::kFailed);
  }
  // The query's report of this save is the manager's own and is dropped as
  // stale, so a request that failed here is ended here; otherwise its
  // askers would never hear and the version would never go up.
  if (request.getState() != ZrDiffSyncRequest::kFailed) return;
  if (request.getDsId().getPath().empty()) {
    // Failed before it had a path: nothing was saved or stored for it.
    ZrMutexLock lock(m_lock);
    const std::wstring targetKey = targetKeyOf(target, key);
    m_active.erase(targetKey);
    m_failed.insert(targetKey);
    notifyListenerLocked(target, key, false);
    return;
  }
  // From here on the request has a path and may have a record and an entry in m_targetInfo, so it
  // needs the full cleanup.
  requestFailed(request);
}

std::unique_ptr<ZrFileGroup> ZrDiffSyncManager::lookupTarget(const ZrDsId& target) {
  // Returns null only when the target does not exist. Other read errors, and an object that is not
  // a file group, throw, so a caller can tell a deleted file from a failing store.
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, target);
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"lookupTarget - not found at " << target.getPath());
    return nullptr;
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (status != ZrVolume::OK || group == nullptr) {
    ZR_THROW(dsm::log(), ZrDatastoreException(L"target lookup failed at " + target.getPath()));
  }
  // Ownership moves to the typed pointer only after the checks; until then object still owns the
  // group and frees it if the throw above is taken.
  object.release();
  return std::unique_ptr<ZrFileGroup>(group);
}

bool ZrDiffSyncManager::checksumTarget(ZrDiffSyncRequest& request) {
  // Hashes the local copy and saves the hash in the target's file info. A false return covers a
  // missing version, an unreadable file and a failed save; an exception from the lookup is left to
  // requestDifferentialUpload, which treats it as a failure too.
  std::unique_ptr<ZrFileGroup> target = lookupTarget(request.getTarget());
  ZrFileInfo* version = target ? target->getFileInfoByKey(request.getTargetKey().c_str()) : nullptr;
  if (version == nullptr || !version->hasLocalCopy()) {
    ZR_LOG(dsm::log(), ZR_LOG_INFO,
           L"checksumTarget: " << request.getTarget().getPath() << L":" << request.getTargetKey() << L" not found");
    return false;
  }
  ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"hashing file at " << version->getStorageKey());
  std::unique_ptr<ZrFileHash> hash;
  try {
    std::unique_ptr<ZrURLStorageTxn> txn;
    // A transaction that cannot be opened and an exception while hashing both leave hash null, so
    // they meet in the one failure test below.
    if (m_storage.createReadTxn(version->getStorageKey(), 0, txn) == 0 && txn) {
      ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>(),
                                    [] { return std::make_unique<ZrMerkleTreeSHA1HashStrategy>(); });
      hash = hasher.hash(*txn);
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"checksumTarget: " << e.text());
  }
  if (!hash) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"checksumTarget: hash failed");
    return false;
  }
  // version points into target, so target has to stay alive until the save is done.
  version->setFileHashEx(hash.get());
  const int32_t saved = m_session->saveObject(*target);
  if (saved != 0) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR,
               L"checksumTarget: save failed at " << target->getDsId().getPath() << L" with status " << saved);
    return false;
  }
  return true;
}

// Saves the request and notes the change number of that save, by which notifyRequestUpdated
// recognizes the report of it. A failed save throws and leaves the noted number as it was.
void ZrDiffSyncManager::updateRequest(ZrDiffSyncRequest& request) {
  const int32_t saved = m_session->saveObject(request);
  if (saved != 0) {
    ZR_THROW(dsm::log(), ZrDatastoreException(ZR_MSG(L"updateRequest: save of requestfailed with status " << saved)));
  }
  ZrMutexLock lock(m_lock);
  m_lastChange[request.getDsId()] = request.getClch();
}

void ZrDiffSyncManager::initTargetInfo(const ZrDiffSyncRequest& request) {
  ZrMutexLock lock(m_lock);
  initTargetInfoLocked(request);
}

void ZrDiffSyncManager::initTargetInfoLocked(const ZrDiffSyncRequest& request) {
  // The first entry stays for the life of the request, which spares a store lookup on each report.
  // The display name is read once, so a rename during the transfer does not show in the status
  // events.
  if (m_targetInfo.count(request.getDsId()) != 0) {
    ZR_LOG(dsm::log(), ZR_LOG_DEBUG3, L"initTargetInfo: " << request.getDsId().getPath() << L" already present in map");
    return;
  }
  // A target that is gone leaves no entry, and status events for the request are then logged and
  // dropped. This lookup runs with m_lock held.
  std::unique_ptr<ZrFileGroup> target = lookupTarget(request.getTarget());
  if (!target) {
    ZR_LOG(dsm::log(), ZR_LOG_INFO, L"initTargetInfo - target not found");
    return;
  }
  m_targetInfo[request.getDsId()] = TargetInfo{request.getTarget(), request.getTargetKey(), target->getName()};
}

// ---- Request updates ----

void ZrDiffSyncManager::notifyRequestUpdated(ZrDiffSyncRequest& request) {
  // Called for each request the query reports, the manager's own saves included. The bookkeeping
  // under the lock is done first, even for a report that is then dropped as stale; the state is
  // acted on afterwards.
  const ZrDsId id = request.getDsId();
  const std::wstring target = request.getTarget().getPath();
  const std::wstring& key = request.getTargetKey();
  ZR_LOG(dsm::log(), ZR_LOG_DEBUG1,
         L"request updated at " << id.getPath() << L" for target file " << target << L":" << key);
  const int32_t state = request.getState();
  {
    ZrMutexLock lock(m_lock);
    // A time limit runs in the two states in which this side just waits. With the signature
    // pending a limit is armed, delta pending cancels it, and patch pending arms a new one with
    // the full time, so making the delta does not use up the time for the patch.
    if (state == ZrDiffSyncRequest::kSignaturePending || state == ZrDiffSyncRequest::kPatchPending) {
      if (m_timeouts.count(id) == 0) {
        ZR_LOG(dsm::log(), ZR_LOG_DEBUG1,
               L"Request " << id.getPath() << L" for target file " << target << L":" << key
                           << L"has no timeout task. Creating timeout task now.");
        createTimeoutTaskLocked(request);
      }
    } else {
      cancelTimeoutTaskLocked(id);
    }
    // This also covers requests the query finds that were not created through requestDiffSync
    // here, such as those saved by an earlier run. A later requestDiffSync for the same version
    // then joins instead of creating a second request.
    if (m_active.insert(targetKeyOf(request.getTarget(), key)).second) {
      ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"inserting request into active set");
    }
    initTargetInfoLocked(request);
    const auto last = m_lastChange.find(id);
    if (last == m_lastChange.end()) {
      m_lastChange[id] = request.getClch();
    } else if (last->second >= request.getClch()) {
      // With 12 noted by updateRequest, the report carrying 12 is the manager's own save and is
      // dropped, while 13 is a change made after it and goes on to the switch.
      ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"dropping stale callback for request at " << id.getPath());
      return;
    }
  }
  // Runs after the lock is released, because the handlers take m_lock themselves and making a
  // delta can take long.
  switch (state) {
    case ZrDiffSyncRequest::kUninitialized:
      ZR_LOG(dsm::log(), ZR_LOG_DEBUG1, L"uninitialized. nothing to do");
      break;
    case ZrDiffSyncRequest::kSignaturePending:
      ZR_LOG(dsm::log(), ZR_LOG_DEBUG1, L"signature pending. nothing to do");
      break;
    case ZrDiffSyncRequest::kDeltaPending:
      handleDeltaPending(request);
      break;
    case ZrDiffSyncRequest::kPatchPending:
      ZR_LOG(dsm::log(), ZR_LOG_DEBUG1, L"patch pending.  nothing to do");
      break;
    case ZrDiffSyncRequest::kComplete:
      requestCompleted(request);
      break;
    case ZrDiffSyncRequest::kFailed:
      requestFailed(request);
      break;
    default:
      ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"notifyRequestUpdated: unexpect request state " << state);
      break;
  }
}

void ZrDiffSyncManager::handleDeltaPending(ZrDiffSyncRequest& request) {
  // Can run several times for one request: first to ask for the signature, then again when the
  // downloaded signature is reported. No time limit runs in this state, so a failure to make the
  // delta or to start the download has to end the request here.
  const ZrDsId id = request.getDsId();
  ZrFileInfo* signature = request.getFileInfoByKey(ZrDiffSyncRequest::kSignatureKey);
  if (signature == nullptr) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR,
               L"request at " << id.getPath() << L" is in DELTA_PENDING " << L" but does not contain a signature");
    return;
  }
  if (!signature->isPresentOnServer()) {
    ZR_LOG_LOC(
        dsm::log(), ZR_LOG_ERROR,
        L"request at " << id.getPath() << L" is in DELTA_PENDING " << L" but signature is not present on server");
    return;
  }
  if (signature->hasLocalCopy()) {
    try {
      generateDelta(request);
    } catch (const ZrException& e) {
      // generateDelta has already removed its unfinished delta file before the exception arrives.
      ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"delta generation failed: " << e.text());
      requestFailed(request);
    }
    return;
  }
  // A download has been asked for before; asking again on each report in between would only repeat
  // the request.
  if (signature->isResumableDownloadRequested()) {
    ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"handleDeltaPending: signature download queued");
    return;
  }
  ZR_LOG(dsm::log(), ZR_LOG_INFO,
         L"handleDeltaPending: requesting download of signature for request at "
             << id.getPath() << L" referencing target " << request.getTarget().getPath() << L":"
             << request.getTargetKey());
  if (!m_options.getFileReference(*m_fileRefListener, id, ZrDiffSyncRequest::kSignatureKey, kSignatureCacheName,
                                  kSignaturePriority, true, nullptr, true)) {
    // Nothing will be downloaded, nor reported: the request ends here.
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"getFileReference failed");
    requestFailed(request);
  }
}

void ZrDiffSyncManager::signatureDownloadFailed(const ZrDsId& requestId) {
  // The request is read afresh, as it may have changed or been removed since the download was
  // asked for. Only one still waiting for its delta is failed, so a late error cannot end a
  // request that already went on to the patch.
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, requestId);
  auto* request = dynamic_cast<ZrDiffSyncRequest*>(object.get());
  if (status != ZrVolume::OK || request == nullptr || request->getState() != ZrDiffSyncRequest::kDeltaPending) {
    ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"signatureDownloadFailed: " << requestId.getPath() << L" has moved on");
    return;
  }
  requestFailed(*request);
}

// ---- Delta generation ----

void ZrDiffSyncManager::generateDelta(ZrDiffSyncRequest& request) {
  // Creates the delta file, fills it from the signature and the target's local copy, links it into
  // the request and saves that as patch pending. An exception at any step up to the save removes
  // the delta file and goes on to the caller, which fails the request.
  const ZrDsId id = request.getDsId();
  std::wstring deltaKey;
  try {
    ZR_LOG(dsm::log(), ZR_LOG_INFO,
           L"generating delta for request at " << id.getPath() << L" for target file " << request.getTarget().getPath()
                                               << L":" << request.getTargetKey());
    fireStatusEvent(id, kGeneratingDelta);

    // The delta's stored file and its write transaction.
    request.getGlobalMap().erase(ZrDiffSyncRequest::kDeltaKey);
    std::wstring deltaClass;
    {
      // The provider names the key after the version.
      request.getGlobalMap()[ZrDiffSyncRequest::kDeltaKey] = ZrFileInfo();
      const int32_t made = m_storage.createStorageKey(request, ZrDiffSyncRequest::kDeltaKey, m_session.get(), deltaKey,
                                                      deltaClass, nullptr);
      request.getGlobalMap().erase(ZrDiffSyncRequest::kDeltaKey);
      if (made != 0) {
        // An empty key tells the handler at the end that there is no file to remove.
        deltaKey.clear();
        ZR_THROW(dsm::log(), ZrDatastoreException(L"createDeltaFile: could not create storage key"));
      }
    }
    std::unique_ptr<ZrURLStorageTxn> writeTxn;
    if (m_storage.createWriteTxn(deltaKey, deltaClass, 0, -1, writeTxn) != 0 || !writeTxn) {
      ZR_THROW(dsm::log(), ZrDatastoreException(L"createDeltaFile: could not create write txn"));
    }

    // The target's contents.
    std::unique_ptr<ZrFileGroup> target = lookupTarget(request.getTarget());
    const ZrFileInfo* version = target ? target->getFileInfoByKey(request.getTargetKey().c_str()) : nullptr;
    if (version == nullptr) ZR_THROW(dsm::log(), ZrDatastoreException(L"openBasisReadTxn: target unavailable"));
    std::unique_ptr<ZrURLStorageTxn> readTxn;
    if (m_storage.createReadTxn(version->getStorageKey(), 0, readTxn) != 0 || !readTxn) {
      ZR_THROW(dsm::log(), ZrDatastoreException(L"openBasisReadTxn: could not open read txn for target"));
    }
    const int64_t targetSize = version->getTotalSize();

    // The service's signature, and the delta against it (made by several
    // threads at once for a large target, each with the signature loaded).
    const ZrFileInfo* signatureVersion = request.getFileInfoByKey(ZrDiffSyncRequest::kSignatureKey);
    ZrRsyncSegmentedDelta::write(ZrURL(signatureVersion->getStorageKey()), readTxn->getHandle().getURL(), targetSize,
                                 writeTxn->getHandle());
    if (!writeTxn->commit()) {
      ZR_THROW(dsm::log(), ZrDatastoreException(L"writeDelta: could not commit write txn"));
    }
    // Both transactions are let go before linkDelta reads the committed file back through the
    // storage manager.
    writeTxn.reset();
    readTxn.reset();

    if (!request.linkDelta(deltaKey, deltaClass, [this](const std::wstring& key) { return m_storage.openRead(key); })) {
      ZR_THROW(dsm::log(), ZrDatastoreException(L"delta load failed"));
    }
    request.getGlobalMap()[ZrDiffSyncRequest::kDeltaKey].setUploadPriority(kHighestUploadPriority);
    request.setState(ZrDiffSyncRequest::kPatchPending);
    // The signature is no longer needed once the delta exists. It is deleted before the save, so
    // the saved request already says that it has no local copy.
    deleteTmpFile(request, ZrDiffSyncRequest::kSignatureKey);
    updateRequest(request);
  } catch (...) {
    // Whatever failed, no delta file is left behind.
    if (!deltaKey.empty()) {
      try {
        m_storage.remove(deltaKey);
      } catch (const ZrException& e) {
        ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"failed to delete delta at " << deltaKey << L": " << e.text());
      }
    }
    // Rethrown so that handleDeltaPending can fail the request; swallowing it would leave the
    // request waiting without a time limit.
    throw;
  }
  // Outside the try block on purpose of order: the saved request now refers to the delta file, so
  // an exception from here on must not delete it.
  fireStatusEvent(id, kDeltaUploading);
}

// Removes the local file of one of the request's versions and then clears the fields that describe
// it. The change is in memory; it lasts only if the caller saves the request afterwards, as
// generateDelta does. A version that is missing or has no local copy is passed over, so callers
// need not check.
void ZrDiffSyncManager::deleteTmpFile(ZrDiffSyncRequest& request, const std::wstring& key) {
  ZrFileInfo* version = request.getFileInfoByKey(key.c_str());
  if (version == nullptr || !version->hasLocalCopy()) {
    ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"deleteTmpFile: file not found");
    return;
  }
  bool removed = false;
  try {
    removed = m_storage.remove(version->getStorageKey()) == 0;
  } catch (const ZrException&) {
    removed = false;
  }
  // When the file could not be removed, the fields stay as they are and still tell that a local
  // copy exists.
  if (!removed) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"failed to delete signature at " << version->getStorageKey());
    return;
  }
  version->setHaveLocalCopy(false);
  version->setLocalCopyReleased(false);
  version->setLocalSize(0);
}

// ---- Outcomes ----

void ZrDiffSyncManager::requestCompleted(ZrDiffSyncRequest& request) {
  // Runs under the lock from start to end, so a requestDiffSync for the same version sees the
  // request either still active or fully gone.
  ZrMutexLock lock(m_lock);
  const ZrDsId id = request.getDsId();
  ZR_LOG(dsm::log(), ZR_LOG_INFO,
         L"request at " << id.getPath() << L" completed for target file " << request.getTarget().getPath() << L":"
                        << request.getTargetKey());
  // Must come before the target info is erased below, as the event takes the target's path and
  // name from it.
  fireStatusEventLocked(id, kTransferComplete);
  notifyListenerLocked(request.getTarget(), request.getTargetKey(), true);
  // The signature needs no deletion here; generateDelta removed it before the delta was sent.
  deleteTmpFile(request, ZrDiffSyncRequest::kDeltaKey);
  (void)m_session->removeRecord(id);
  // Replaces the noted change number, so later reports of this request count as stale unless their
  // number is higher than this value.
  m_lastChange[id] = kCompletedChangeValue;
  m_active.erase(targetKeyOf(request.getTarget(), request.getTargetKey()));
  m_targetInfo.erase(id);
}

void ZrDiffSyncManager::requestFailed(ZrDiffSyncRequest& request) {
  ZrMutexLock lock(m_lock);
  requestFailedLocked(request);
}

// The one place where a request with a path fails, whether by the query's report, an error here or
// the time limit. Removing the record means the failed state need not be saved first.
void ZrDiffSyncManager::requestFailedLocked(ZrDiffSyncRequest& request) {
  const ZrDsId id = request.getDsId();
  const std::wstring targetKey = targetKeyOf(request.getTarget(), request.getTargetKey());
  ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR,
             L"request at " << id.getPath() << L" failed for target file " << request.getTarget().getPath() << L":"
                            << request.getTargetKey());
  fireStatusEventLocked(id, kTransferFailed);
  // A request can fail before the delta is made or after the signature is gone, so both are tried;
  // deleteTmpFile skips what is not there.
  deleteTmpFile(request, ZrDiffSyncRequest::kDeltaKey);
  deleteTmpFile(request, ZrDiffSyncRequest::kSignatureKey);
  (void)m_session->removeRecord(id);
  m_active.erase(targetKey);
  m_targetInfo.erase(id);
  m_failed.insert(targetKey);
  notifyListenerLocked(request.getTarget(), request.getTargetKey(), false);
}

// ---- Time limit ----

void ZrDiffSyncManager::createTimeoutTaskLocked(const ZrDiffSyncRequest& request) {
  // Arms the time limit under a fresh serial number, stored in m_timeouts and copied into the
  // scheduled task. The task counts only while the two match, which allows a limit to be cancelled
  // without taking the task out of the timer.
  const ZrDsId id = request.getDsId();
  if (m_timeouts.count(id) != 0 || !m_tasks) return;
  const uint64_t serial = ++m_nextTimeoutSerial;
  m_timeouts[id] = serial;
  const ZrClock::TimePoint due = m_timer->clock().now() + std::chrono::seconds(kRequestTimeoutSeconds);
  m_timer->schedule(
      m_tasks.get(),
      std::make_unique<ZrClosureTask>([this, id, serial] { handleRequestTimeout(id, serial); }, m_pool.get()), due);
}

size_t ZrDiffSyncManager::runningTimeLimitCount() {
  // Counts the armed limits, not the scheduled tasks: a cancelled task may still sit in the timer
  // but has no entry here.
  ZrMutexLock lock(m_lock);
  return m_timeouts.size();
}

// Erasing the entry is the whole cancellation; the scheduled task still fires, finds no matching
// serial and returns.
void ZrDiffSyncManager::cancelTimeoutTaskLocked(const ZrDsId& request) { m_timeouts.erase(request); }

void ZrDiffSyncManager::handleRequestTimeout(const ZrDsId& requestId, uint64_t serial) {
  ZrMutexLock lock(m_lock);
  const auto armed = m_timeouts.find(requestId);
  // If limit 4 was cancelled and limit 5 armed for the same request, task 4 finds 5 here and does
  // nothing, so the new limit keeps its full time.
  if (armed == m_timeouts.end() || armed->second != serial) return;  // cancelled
  m_timeouts.erase(armed);
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, requestId);
  auto* request = dynamic_cast<ZrDiffSyncRequest*>(object.get());
  if (status == ZrVolume::OK && request != nullptr) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR,
               L"The was a timeout while doing a differential update for: " << request->targetVersionPath());
    // Set on the copy in memory only, since requestFailedLocked removes the stored record right
    // after.
    request->setState(ZrDiffSyncRequest::kFailed);
    requestFailedLocked(*request);
    return;
  }
  // The target is looked up just for the log line; once its info has been erased, the request's
  // own path stands in for it.
  const auto info = m_targetInfo.find(requestId);
  const std::wstring targetKey =
      info != m_targetInfo.end() ? targetKeyOf(info->second.targetPath, info->second.targetKey) : requestId.getPath();
  ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"Differential request for " << targetKey << L"completed before timeout");
}

// ---- Listeners, progress and status ----

void ZrDiffSyncManager::notifyListenerLocked(const ZrDsId& target, const std::wstring& key, bool success) {
  ZR_LOG(dsm::log(), ZR_LOG_DEBUG2, L"notifyListener: " << target.getPath() << L":" << key);
  // Takes the whole listener set of the target version, tells each member and drops the set, so an
  // asker hears one outcome per request. A request without listeners, for example one found by the
  // query, gets the log line and nothing else.
  const auto found = m_listeners.find(targetKeyOf(target, key));
  if (found == m_listeners.end()) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"listener set not found for " << target.getPath() << L":" << key);
    return;
  }
  for (ZrDiffSyncListener* listener : found->second) {
    // The callback goes to the listener's own task group instead of running here under m_lock. The
    // closure holds a bare pointer, so the listener must stay alive until that task has run.
    dsm::post(listener->getTaskGroup(),
              [listener, target, key, success] { listener->diffSyncComplete(success, target, key); });
  }
  m_listeners.erase(found);
}

void ZrDiffSyncManager::notifyFileTransferProgress(const std::wstring& key, const ZrDsId& request, int64_t done,
                                                   int64_t total) {
  // Maps the progress of the request's two files to a status. For the delta, 300 of 1000 bytes
  // gives uploading and 1000 of 1000 gives finished; the signature reports downloading at any
  // count, as its end shows in the states that follow.
  if (key == ZrDiffSyncRequest::kSignatureKey) {
    fireStatusEvent(request, kSignatureDownloading);
  } else if (key == ZrDiffSyncRequest::kDeltaKey) {
    fireStatusEvent(request, done == total ? kDeltaUploadFinished : kDeltaUploading);
  } else {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR,
               L"notifyFileTransferProgress: " << request.getPath() << L":" << key << L" has invalid key");
  }
}

void ZrDiffSyncManager::fireStatusEvent(const ZrDsId& request, int32_t status) {
  ZrMutexLock lock(m_lock);
  fireStatusEventLocked(request, status);
}

void ZrDiffSyncManager::fireStatusEventLocked(const ZrDsId& request, int32_t status) {
  // The event names the target version instead of the request, which is why the target info must
  // be filed before the first event and erased after the last.
  const auto info = m_targetInfo.find(request);
  if (info == m_targetInfo.end()) {
    ZR_LOG_LOC(dsm::log(), ZR_LOG_ERROR, L"fireStatusEvent: transfer info not found for " << request.getPath());
    return;
  }
  ZR_LOG(dsm::log(), ZR_LOG_DEBUG2,
         L"fireStatusEvent: mapped request " << request.getPath() << L" to target file "
                                             << info->second.targetPath.getPath() << L":" << info->second.targetKey
                                             << L" with state " << status);
  m_options.postEvent(new ZrDiffTransferStatusEvent(std::make_unique<ZrDiffUploadStatusEntry>(
      ZrPath(info->second.targetPath.getPath()), info->second.targetKey, info->second.displayName, status)));
}
