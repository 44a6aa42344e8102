#include "session/zrdatastoresession.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchuserquery.h"
#include "session/zrvolumelookuptask.h"
#include "session/zrvolumemanager.h"
#include "task/zrtaskgroup.h"

namespace {

ZrLogger* sessionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.datastore_session");
  return s_log;
}

// The largest session key open draws (the C library's RAND_MAX floor).
constexpr int kMaxSessionKey = 32767;

}  // namespace

ZrDatastoreSession::ZrDatastoreSession(ZrTaskManager* callbackTaskManager, const ZrDsId& workingPath)
    : ZrDatastoreSession(*ZrVolumeManager::instance(), callbackTaskManager, workingPath) {}

ZrDatastoreSession::ZrDatastoreSession(ZrVolume* volume, ZrTaskManager* callbackTaskManager, const ZrDsId& workingPath)
    : ZrDatastoreSession(*ZrVolumeManager::instance(), callbackTaskManager, workingPath) {
  m_fixedVolume = volume;
}

ZrDatastoreSession::ZrDatastoreSession(ZrVolumeManager& volumeManager, ZrTaskManager* callbackTaskManager,
                                       const ZrDsId& workingPath)
    : m_log(sessionLog()),
      m_volumeManager(&volumeManager),
      m_callbackTaskManager(callbackTaskManager),
      m_workingPath(workingPath) {}

ZrDatastoreSession::~ZrDatastoreSession() {
  close();
  std::unique_ptr<ZrTaskGroup> group;
  {
    ZrMutexLock lock(m_lock);
    group = std::move(m_lookupGroup);
  }
  // Tasks added after close never ran: deleting the group deletes them.
}

// ---- Lifecycle ----

void ZrDatastoreSession::open(const ZrAuthToken& token) {
  openWithSessionKey(token, static_cast<uint32_t>(std::rand() % (kMaxSessionKey + 1)));
}

void ZrDatastoreSession::openWithSessionKey(const ZrAuthToken& token, uint32_t sessionKey) {
  std::unique_ptr<ZrTaskGroup> earlier;
  {
    ZrMutexLock lock(m_lock);
    m_token = token;
    m_token.setSessionKey(sessionKey);
    m_open = true;
    earlier = std::move(m_lookupGroup);
    m_lookupGroup = std::make_unique<ZrTaskGroup>(ZrVolumeLookupTaskMgr::instance(), false);
    m_lookupGroup->start();
  }
  // Outside the lock: stopping waits for a running task, which may be
  // asking for this session's lock.
  if (earlier) earlier->stop();
}

void ZrDatastoreSession::close() {
  std::vector<ZrQuery*> queries;
  ZrTaskGroup* group = nullptr;
  {
    ZrMutexLock lock(m_lock);
    if (!m_open) return;
    m_open = false;
    queries = m_openQueries;
    group = m_lookupGroup.get();
  }
  // Queued bucket-map tasks are deleted unrun; the group itself stays until
  // the session goes or opens again, which only its owner's thread does.
  if (group != nullptr) group->stop();
  for (ZrQuery* query : queries) query->close();
}

bool ZrDatastoreSession::isOpen() {
  ZrMutexLock lock(m_lock);
  return m_open;
}

void ZrDatastoreSession::setVolume(ZrVolume* volume) {
  ZrMutexLock lock(m_lock);
  m_fixedVolume = volume;
}

void ZrDatastoreSession::setWorkingPath(const ZrDsId& path) {
  ZrMutexLock lock(m_lock);
  m_workingPath = path;
}

void ZrDatastoreSession::setBucketId(const int32_t& bucketId) {
  ZrMutexLock lock(m_lock);
  m_bucketId = bucketId;
}

int32_t ZrDatastoreSession::getBucketId() {
  ZrMutexLock lock(m_lock);
  return m_bucketId;
}

// ---- Paths and volumes ----

const ZrDsId& ZrDatastoreSession::resolvePath(const ZrDsId& path, ZrDsId& scratch) const {
  if (path.isAbsolute()) return path;
  scratch = ZrDsId(m_workingPath.appended(path));
  return scratch;
}

ZrDsId ZrDatastoreSession::recordPath(ZrRecord& record) const {
  bool present = false;
  ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, present);
  if (!present || path.isEmpty()) {
    path = m_workingPath;
    ZrDatastoreObject::writeDsId(record, path);
  }
  return path;
}

ZrDsId ZrDatastoreSession::queryPath(ZrQuery& query) const {
  ZrDsId path = query.placeUnder(m_workingPath);
  if (isUnroutableQueryPath(path)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"query \"" << query.getName() << L"\" on invalid bucket id at path \"" << path << L"\"");
  }
  return path;
}

bool ZrDatastoreSession::isUnroutableQueryPath(const ZrDsId& path) {
  return path.getPath() != L"/" && ZrDsId::findBucketId(path) == -1;
}

ZrDsId ZrDatastoreSession::workingDsIdOf(uint32_t bucketId) const {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, static_cast<int32_t>(bucketId));
  return path;
}

ZrVolume* ZrDatastoreSession::getVolume(const ZrDsId& path) {
  if (m_fixedVolume != nullptr) return m_fixedVolume;
  try {
    return m_volumeManager->getVolume(path);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception getting volume for path " << path << L": " << e.message());
    return nullptr;
  }
}

ZrVolume* ZrDatastoreSession::findVolume(const ZrDsId& path) {
  ZrVolume* volume = getVolume(path);
  if (volume != nullptr) return volume;
  const int32_t bucket = ZrDsId::findBucketId(path);
  if (bucket == -1) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getVolume: dsid " << path << L" does not resolve to a valid bucket");
    return nullptr;
  }
  return m_volumeManager->mapBucket(bucket);
}

ZrVolume* ZrDatastoreSession::mapBucket(int32_t bucketId) {
  if (bucketId == -1) return nullptr;
  return m_volumeManager->mapBucket(bucketId);
}

void ZrDatastoreSession::logVolumeException(const std::wstring& what) {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Volume Exception caught in session: " << what);
}

template <class Op>
int32_t ZrDatastoreSession::blocking(const ZrDsId& path, Op&& op) {
  try {
    ZrVolume* volume = findVolume(path);
    if (volume == nullptr) {
      logVolumeException(L"volume not found");
      return ZrVolume::ERROR;
    }
    return op(*volume);
  } catch (const ZrException& e) {
    logVolumeException(e.message());
    return ZrVolume::ERROR;
  }
}

// ---- Blocking operations ----

int32_t ZrDatastoreSession::reserveDsId(const uint32_t& bucketId, ZrDsId& out) {
  return blocking(workingDsIdOf(bucketId),
                  [&](ZrVolume& volume) { return volume.reserveDsId(m_token, bucketId, out); });
}

int32_t ZrDatastoreSession::getRecord(std::unique_ptr<ZrRecord>& out, const ZrDsId& path) {
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  return blocking(resolved, [&](ZrVolume& volume) { return volume.getRecord(m_token, resolved, out); });
}

int32_t ZrDatastoreSession::getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path) {
  out.reset();
  std::unique_ptr<ZrRecord> record;
  const int32_t status = getRecord(record, path);
  if (status != ZrVolume::OK) return status;
  try {
    out = ZrDatastoreObject::createFromRecord(std::move(record));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception loading record at " << path << L": " << e.message());
    out.reset();
    return ZrVolume::ERROR;
  }
  if (out == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception loading record at " << path << L": no object for its type");
    return ZrVolume::ERROR;
  }
  return ZrVolume::OK;
}

int32_t ZrDatastoreSession::getObjectWithTest(const ZrObjectType& type, ZrTestOp* test, const ZrDsId& path,
                                              std::unique_ptr<ZrDatastoreObject>& out) {
  // Deleted here when no volume takes it.
  std::unique_ptr<ZrTestOp> owned(test);
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  return blocking(resolved, [&](ZrVolume& volume) {
    return volume.getObjectWithTest(m_token, type, owned.release(), resolved, out);
  });
}

int32_t ZrDatastoreSession::removeRecord(const ZrDsId& path, uint32_t flags, uint32_t deletionFlags) {
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  return blocking(resolved,
                  [&](ZrVolume& volume) { return volume.removeRecord(m_token, resolved, flags, deletionFlags); });
}

int32_t ZrDatastoreSession::batchRemoveRecord(const ZrDsId& path, bool moreToCome) {
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  return blocking(resolved, [&](ZrVolume& volume) {
    return volume.batchRemoveRecord(m_token, resolved, moreToCome, 0, kBatchRemoveDeletionFlags);
  });
}

namespace {

// Saves the object's record through save (a volume call on the record) and
// has the object take the record back: the stored one on OK, its own on a
// failure. ERROR when the stored record does not load.
template <class Save>
int32_t saveAndReload(ZrDatastoreObject& object, ZrLogger* log, Save&& save) {
  std::unique_ptr<ZrRecord> record = object.releaseRecord();
  int32_t status = save(*record);
  try {
    object.loadOwned(std::move(record));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"record load failed: " << e.message());
    status = ZrVolume::ERROR;
  }
  return status;
}

}  // namespace

int32_t ZrDatastoreSession::saveObject(ZrDatastoreObject& object, uint32_t flags) {
  return saveAndReload(object, m_log, [&](ZrRecord& record) { return saveRecord(record, flags); });
}

int32_t ZrDatastoreSession::batchSaveObject(ZrDatastoreObject& object, bool moreToCome) {
  return saveAndReload(object, m_log, [&](ZrRecord& record) {
    const ZrDsId path = recordPath(record);
    return blocking(path, [&](ZrVolume& volume) { return volume.batchSaveRecord(m_token, record, moreToCome, 0); });
  });
}

int32_t ZrDatastoreSession::saveRecord(ZrRecord& record, uint32_t flags) {
  try {
    const ZrDsId path = recordPath(record);
    return blocking(path, [&](ZrVolume& volume) { return volume.saveRecord(m_token, record, flags); });
  } catch (const ZrException& e) {
    // A record whose "p" does not read.
    logVolumeException(e.message());
    return ZrVolume::ERROR;
  }
}

int32_t ZrDatastoreSession::saveRecords(uint32_t bucketId, uint32_t startIndex, uint32_t maxCount, uint32_t flags,
                                        ZrVolume::SaveFailures* failures, std::wstring* errorText,
                                        std::vector<ZrRecord*> records) {
  if (records.empty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"saveRecords: empty record vector");
    return ZrVolume::ERROR;
  }
  try {
    const ZrDsId path = recordPath(*records.front());
    return blocking(path, [&](ZrVolume& volume) {
      return volume.saveRecords(m_token, bucketId, std::move(records), startIndex, maxCount, flags, failures,
                                errorText);
    });
  } catch (const ZrException& e) {
    logVolumeException(e.message());
    return ZrVolume::ERROR;
  }
}

int32_t ZrDatastoreSession::incrCounter(std::unique_ptr<ZrDatastoreCounter>& out, const ZrDsId& path,
                                        int64_t initialValue, int64_t increment) {
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  return blocking(
      resolved, [&](ZrVolume& volume) { return volume.incrCounter(m_token, resolved, initialValue, increment, out); });
}

int32_t ZrDatastoreSession::incrCounterIfEqual(std::unique_ptr<ZrDatastoreCounter>& out, const ZrDsId& path,
                                               int64_t initialValue, int64_t ifEqualValue, int64_t increment) {
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  return blocking(resolved, [&](ZrVolume& volume) {
    return volume.incrCounterIfEqual(m_token, resolved, initialValue, ifEqualValue, increment, out);
  });
}

int64_t ZrDatastoreSession::getBucketChangeId(uint32_t bucketId) {
  try {
    ZrVolume* volume = findVolume(workingDsIdOf(bucketId));
    if (volume == nullptr) return ZrVolume::kUndefinedChangeId;
    return volume->getBucketChangeId(m_token, bucketId);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getBucketChangeId: caught volume exception " << e.message());
    return ZrVolume::kUndefinedChangeId;
  }
}

int32_t ZrDatastoreSession::getQueryResultCount(ZrQuery* query, uint32_t* count) {
  const ZrDsId path = queryPath(*query);
  return blocking(path, [&](ZrVolume& volume) { return volume.getQueryResultCount(m_token, query, count); });
}

int32_t ZrDatastoreSession::executeQuery(ZrQuery* query) {
  const ZrDsId path = queryPath(*query);
  if (isUnroutableQueryPath(path)) return ZrVolume::ERROR;
  return blocking(path, [&](ZrVolume& volume) { return volume.executeQuery(m_token, query); });
}

int32_t ZrDatastoreSession::executeQueryAsync(ZrQuery* query) {
  const ZrDsId path = queryPath(*query);
  if (isUnroutableQueryPath(path)) return ZrVolume::ERROR;
  return blocking(path, [&](ZrVolume& volume) { return volume.executeQueryAsync(m_token, query); });
}

int32_t ZrDatastoreSession::openQuery(ZrQuery* query) {
  ZrMutexLock lock(m_lock);
  if (!m_open) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"openQuery: session not open");
    return ZrVolume::ERROR;
  }
  const ZrDsId path = queryPath(*query);
  if (isUnroutableQueryPath(path)) return ZrVolume::ERROR;
  const int32_t status = blocking(path, [&](ZrVolume& volume) { return volume.openQuery(m_token, query); });
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Open query failed with status " << status);
    return status;
  }
  m_openQueries.push_back(query);
  return ZrVolume::OK;
}

int32_t ZrDatastoreSession::closeOrStop(ZrQuery* query, bool stop) {
  ZrMutexLock lock(m_lock);
  int32_t status = ZrVolume::OK;
  try {
    ZrVolume* volume = findVolume(query->getPath());
    if (volume == nullptr) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Volume closed before session.");
    } else {
      status = stop ? volume->stopQuery(m_token, query) : volume->closeQuery(m_token, query);
    }
  } catch (const ZrException& e) {
    logVolumeException(e.message());
  }
  const auto found = std::find(m_openQueries.begin(), m_openQueries.end(), query);
  if (found != m_openQueries.end()) m_openQueries.erase(found);
  return status;
}

// The volume's answer is not used: the query is closed on this side
// whatever it says.
void ZrDatastoreSession::closeQuery(ZrQuery* query) { (void)closeOrStop(query, false); }

void ZrDatastoreSession::stopQuery(ZrQuery* query) { (void)closeOrStop(query, true); }

int32_t ZrDatastoreSession::executeFileFolderSearch(ZrSearchQuery& request) {
  return blocking(request.getTargetPath(), [&](ZrVolume& volume) { return volume.executeFileFolderSearch(request); });
}

int32_t ZrDatastoreSession::executeUserSearch(ZrSearchUserQuery& request) {
  return blocking(request.getTargetPath(), [&](ZrVolume& volume) { return volume.executeUserSearch(request); });
}

// ---- Asynchronous operations ----

template <class Task, class... Args>
void ZrDatastoreSession::scheduleLookup(ZrListenerGateReleaser& gate, ZrDatastoreResponseListener* listener,
                                        int32_t bucketId, Args&&... args) {
  {
    ZrMutexLock lock(m_lock);
    if (m_lookupGroup) {
      m_lookupGroup->addTask(
          std::make_unique<Task>(*this, listener, bucketId, gate.handOver(), std::forward<Args>(args)...));
      return;
    }
  }
  // Never opened: nothing can map the bucket, so the request fails now (the
  // task's dispatch with no volume answers ERROR).
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"bucket " << bucketId << L" needs a lookup on a session never opened");
  Task task(*this, listener, bucketId, gate.handOver(), std::forward<Args>(args)...);
  task.runWithoutVolume();
}

void ZrDatastoreSession::getRecordAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path) {
  ZrListenerGateReleaser gate(listener);
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  if (ZrVolume* volume = getVolume(resolved)) {
    dispatchGet(volume, listener, resolved);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not mapped for path " << resolved << L" - scheduling async lookup");
  scheduleLookup<GetObjectBucketMapTask>(gate, listener, ZrDsId::findBucketId(resolved), resolved);
}

void ZrDatastoreSession::removeRecordAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path, uint32_t flags,
                                           uint32_t deletionFlags) {
  ZrListenerGateReleaser gate(listener);
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  if (ZrVolume* volume = getVolume(resolved)) {
    dispatchRemove(volume, listener, resolved, flags, deletionFlags);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not mapped for path " << resolved << L" - scheduling async lookup");
  scheduleLookup<RemoveObjectBucketMapTask>(gate, listener, ZrDsId::findBucketId(resolved), resolved, flags,
                                            deletionFlags);
}

void ZrDatastoreSession::saveRecordAsync(ZrDatastoreResponseListener* listener, ZrRecord& record, uint32_t flags) {
  saveAsync(listener, record, flags, false);
}

void ZrDatastoreSession::saveAsync(ZrDatastoreResponseListener* listener, ZrRecord& record, uint32_t flags,
                                   bool grouped) {
  ZrListenerGateReleaser gate(listener);
  ZrDsId path;
  try {
    path = recordPath(record);
  } catch (const ZrException& e) {
    // A record whose "p" does not read: no volume can take it.
    logVolumeException(e.message());
    dispatchSave(nullptr, listener, record, flags);
    return;
  }
  if (ZrVolume* volume = getVolume(path)) {
    dispatchSave(volume, listener, record, flags, grouped);
    return;
  }
  // A save that waited for its volume is not grouped.
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not mapped for path " << path << L" - scheduling async lookup");
  scheduleLookup<SaveObjectBucketMapTask>(gate, listener, ZrDsId::findBucketId(path), record, flags);
}

void ZrDatastoreSession::saveObjectAsync(ZrDatastoreObject& object, ZrDatastoreResponseListener* listener) {
  saveRecordAsync(listener, object.getRecord(), 0);
}

void ZrDatastoreSession::saveObjectGroupedAsync(ZrDatastoreObject& object, ZrDatastoreResponseListener* listener) {
  saveAsync(listener, object.getRecord(), 0, true);
}

void ZrDatastoreSession::incrCounterAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path,
                                          int64_t initialValue, int64_t increment) {
  ZrListenerGateReleaser gate(listener);
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  if (ZrVolume* volume = getVolume(resolved)) {
    dispatchIncr(volume, listener, resolved, initialValue, increment);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not mapped for path " << resolved << L" - scheduling async lookup");
  scheduleLookup<IncrCounterBucketMapTask>(gate, listener, ZrDsId::findBucketId(resolved), resolved, initialValue,
                                           increment);
}

void ZrDatastoreSession::incrCounterIfEqualAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path,
                                                 int64_t initialValue, int64_t ifEqualValue, int64_t increment) {
  ZrListenerGateReleaser gate(listener);
  ZrDsId scratch;
  const ZrDsId& resolved = resolvePath(path, scratch);
  if (ZrVolume* volume = getVolume(resolved)) {
    dispatchIncrIfEqual(volume, listener, resolved, initialValue, ifEqualValue, increment);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not mapped for path " << resolved << L" - scheduling async lookup");
  scheduleLookup<IncrCounterIfEqualBucketMapTask>(gate, listener, ZrDsId::findBucketId(resolved), resolved,
                                                  initialValue, ifEqualValue, increment);
}

void ZrDatastoreSession::getBucketChangeIdAsync(ZrDatastoreResponseListener* listener, uint32_t bucketId) {
  ZrListenerGateReleaser gate(listener);
  if (ZrVolume* volume = getVolume(workingDsIdOf(bucketId))) {
    dispatchBucketChangeId(volume, listener, bucketId);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not mapped for bucket " << bucketId << L" - scheduling async lookup");
  scheduleLookup<GetBucketChangeIdBucketMapTask>(gate, listener, static_cast<int32_t>(bucketId));
}

// ---- Dispatch ----

void ZrDatastoreSession::dispatchGet(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path) {
  if (listener != nullptr) listener->setPendingVolume(volume);
  try {
    if (volume == nullptr) throw ZrDatastoreException(L"volume not found");
    volume->getRecord(m_token, path, listener);
  } catch (const ZrException& e) {
    logVolumeException(e.message());
    ZrDatastoreResponseListener::postGetResponse(nullptr, ZrVolume::ERROR, listener);
  }
}

void ZrDatastoreSession::dispatchRemove(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path,
                                        uint32_t flags, uint32_t deletionFlags) {
  if (listener != nullptr) listener->setPendingVolume(volume);
  try {
    if (volume == nullptr) throw ZrDatastoreException(L"volume not found");
    volume->removeRecord(m_token, path, listener, flags, deletionFlags);
  } catch (const ZrException& e) {
    logVolumeException(e.message());
    ZrDatastoreResponseListener::postRemoveResponse(nullptr, ZrVolume::ERROR, listener);
  }
}

void ZrDatastoreSession::dispatchSave(ZrVolume* volume, ZrDatastoreResponseListener* listener, ZrRecord& record,
                                      uint32_t flags, bool grouped) {
  if (listener != nullptr) listener->setPendingVolume(volume);
  try {
    if (volume == nullptr) throw ZrDatastoreException(L"volume not found");
    if (grouped) {
      volume->saveRecordGrouped(m_token, record, listener, flags);
    } else {
      volume->saveRecord(m_token, record, listener, flags);
    }
  } catch (const ZrException& e) {
    logVolumeException(e.message());
    ZrDatastoreResponseListener::postSaveResponse(nullptr, ZrVolume::ERROR, listener);
  }
}

void ZrDatastoreSession::dispatchIncr(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path,
                                      int64_t initialValue, int64_t increment) {
  if (listener != nullptr) listener->setPendingVolume(volume);
  try {
    if (volume != nullptr) {
      volume->incrCounter(m_token, path, initialValue, increment, listener);
      return;
    }
  } catch (...) {
    // Any failure of the call is answered below.
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception caught executing incrCounter");
  ZrDatastoreResponseListener::postIncrResponse(nullptr, ZrVolume::ERROR, listener);
}

void ZrDatastoreSession::dispatchIncrIfEqual(ZrVolume* volume, ZrDatastoreResponseListener* listener,
                                             const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                                             int64_t increment) {
  if (listener != nullptr) listener->setPendingVolume(volume);
  try {
    if (volume != nullptr) {
      volume->incrCounterIfEqual(m_token, path, initialValue, ifEqualValue, increment, listener);
      return;
    }
  } catch (...) {
    // Any failure of the call is answered below.
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception caught executing incrCounterIfEqual");
  ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(nullptr, ZrVolume::ERROR, listener);
}

void ZrDatastoreSession::dispatchBucketChangeId(ZrVolume* volume, ZrDatastoreResponseListener* listener,
                                                uint32_t bucketId) {
  if (listener != nullptr) listener->setPendingVolume(volume);
  if (volume == nullptr) {
    ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucketId, ZrVolume::kUndefinedChangeId);
    return;
  }
  try {
    volume->getBucketChangeId(m_token, bucketId, listener);
    return;
  } catch (...) {
    // Any failure of the call is answered below.
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception caught executing getBucketChangeId");
  ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucketId, ZrVolume::kUndefinedChangeId);
}
