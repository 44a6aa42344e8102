/*
 * Tracks change ids in two independent ways, each under its own lock. The first is a map from
 * object id to the change id of a local save: recordSave() fills it and accept() compares incoming
 * updates with it, so that an older update can be told from the echo of a local save. The second
 * is the highest change id seen: initialize() loads or creates the record that holds it, and
 * update() posts tasks to m_group that advance it and write it back once in kSaveEvery counted
 * advances.
 */
#include "chid/zrclientchidmanager.h"

#include <functional>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrobject.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "upload/zrchidrecord.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* chidManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"libclient.chidmanager");
  return s_log;
}

// The record as it would be saved with the change id.
ZrRecord chidRecordWith(ZrDatastoreObject& record, int64_t chid) {
  ZrRecord saved(record.getRecord());
  ZrRecordAccess::setInt64(saved, ZrClientChidManager::kChidField, chid, 0);
  return saved;
}

}  // namespace

// Hashes the same path string that DsIdEqual compares, since equal keys must have equal hashes.
size_t ZrClientChidManager::DsIdHash::operator()(const ZrDsId& id) const {
  return std::hash<std::wstring>()(id.getPath());
}

bool ZrClientChidManager::DsIdEqual::operator()(const ZrDsId& a, const ZrDsId& b) const {
  return a.getPath() == b.getPath();
}

ZrClientChidManager::ZrClientChidManager(ZrTaskManager* fsPool) : m_group(std::make_unique<ZrTaskGroup>(fsPool, true)) {
  ZrMutexLock lock(m_mapLock);
  m_saved.max_load_factor(1.0f);
}

// The posted tasks capture this, so the group is stopped before the members they use are
// destroyed.
ZrClientChidManager::~ZrClientChidManager() { m_group->stop(); }

// Each failure throws before m_record, m_session and the two change ids are set and before the
// group is started, so a failed call leaves the manager as it was.
void ZrClientChidManager::initialize(ZrDatastoreSession* session, const ZrDsId& recordId) {
  std::unique_ptr<ZrDatastoreObject> object;
  int32_t status = session->getObject(object, recordId);
  if (status == ZrVolume::OK && (object == nullptr || !object->getObjectType().isA(kChidRecordType))) {
    // Something else stands at the record's id: it is not taken for one.
    ZR_LOG_LOC(chidManagerLog(), ZR_LOG_ERROR,
               L"object at " << recordId << L" is not a " << kChidRecordType << L": "
                             << object->getObjectType().getTypePath());
    ZR_THROW(chidManagerLog(), ZrDatastoreException(L"ZrFsQueryManager - chid record initialization failed"));
  }
  // With no record on the volume, one is made with change id 0 and saved at once; status then
  // holds the result of that save for the check below.
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2, L"initializing new chid record");
    std::unique_ptr<ZrObject> made = ZrObjectManager::instance().createByName(kChidRecordType);
    object.reset(dynamic_cast<ZrDatastoreObject*>(made.get()));
    // The cast pointer now belongs to object, so made gives it up; when the cast fails, made keeps
    // it and frees it.
    if (object != nullptr) made.release();
    if (object == nullptr || !object->getObjectType().isA(kChidRecordType)) {
      ZR_LOG_LOC(chidManagerLog(), ZR_LOG_ERROR, L"no record type " << kChidRecordType << L" is registered");
      ZR_THROW(chidManagerLog(), ZrDatastoreException(L"ZrFsQueryManager - chid record initialization failed"));
    }
    object->setDsId(recordId);
    ZrRecord record = chidRecordWith(*object, 0);
    status = session->saveRecord(record);
    if (status == ZrVolume::OK) object->loadOwned(std::make_unique<ZrRecord>(record));
  }
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(chidManagerLog(), ZR_LOG_ERROR, L"save new chid record failed with status " << status);
    ZR_THROW(chidManagerLog(), ZrDatastoreException(L"ZrFsQueryManager - chid record initialization failed"));
  }
  const int64_t chid = zrReadChidRecord(object->getRecord());
  {
    ZrMutexLock lock(m_recordLock);
    m_record = std::move(object);
    m_session = session;
    m_latest = chid;
    m_stored = chid;
  }
  ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2, L"loaded change id " << chid);
  m_group->start();
}

// Returns true only when the update is older than a noted save of the same object and needs a
// refresh. With 7 saved for an id, 9 is newer and leaves the entry at 7, 7 is the echo and drops
// the entry, and 5 is stale.
bool ZrClientChidManager::accept(const ZrDsId& id, int64_t chid) {
  enum class Verdict { kFirst, kNewer, kEcho, kStale } verdict;
  int64_t previous = 0;
  {
    ZrMutexLock lock(m_mapLock);
    auto it = m_saved.find(id);
    if (it == m_saved.end()) {
      verdict = Verdict::kFirst;
      // The echo can arrive before recordSave() notes the save; remembering it here lets
      // recordSave() notice that.
      m_firstSeen[id] = chid;
      m_firstSeenOrder.emplace_back(id, chid);
      if (m_firstSeenOrder.size() > kEarlyEchoLimit) {
        const auto& [oldId, oldChid] = m_firstSeenOrder.front();
        auto seen = m_firstSeen.find(oldId);
        // An id seen with 5 and then 8 has two places in the order but only the 8 in the map, so
        // dropping the place with 5 must not erase it. recordSave() may also have erased the entry
        // already.
        if (seen != m_firstSeen.end() && seen->second == oldChid) m_firstSeen.erase(seen);
        m_firstSeenOrder.pop_front();
      }
    } else {
      previous = it->second;
      if (chid > previous) {
        verdict = Verdict::kNewer;
      } else if (chid == previous) {
        verdict = Verdict::kEcho;
        m_saved.erase(it);
      } else {
        verdict = Verdict::kStale;
      }
    }
  }
  switch (verdict) {
    case Verdict::kFirst:
      ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2, L"Accepting first update on " << id << L" with chid " << chid);
      return false;
    case Verdict::kNewer:
      ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2,
             L"Accepting new update on " << id << L" with chid " << chid << L" (previously " << previous << L")");
      return false;
    case Verdict::kEcho:
      ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2, L"Accepting update and pruning map on " << id << L" with chid " << chid);
      return false;
    case Verdict::kStale:
      break;
  }
  ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2,
         L"Stale update needs refresh on " << id << L" with chid " << chid << L" (previously " << previous << L")");
  return true;
}

void ZrClientChidManager::recordSave(int64_t chid, const ZrDsId& id) {
  enum class Change { kInserted, kRaised, kSame, kLower, kEchoSeen } change;
  int64_t previous = 0;
  {
    ZrMutexLock lock(m_mapLock);
    auto seen = m_firstSeen.find(id);
    // The echo with this very change id has already been through accept(). An entry added now
    // would wait for an echo that has been and gone, so none is made.
    const bool echoSeen = seen != m_firstSeen.end() && seen->second == chid && m_saved.find(id) == m_saved.end();
    if (seen != m_firstSeen.end()) m_firstSeen.erase(seen);
    auto [it, inserted] = echoSeen ? std::pair{m_saved.end(), false} : m_saved.try_emplace(id, chid);
    if (echoSeen) {
      change = Change::kEchoSeen;
    } else if (inserted) {
      change = Change::kInserted;
    } else {
      previous = it->second;
      if (chid > previous) {
        change = Change::kRaised;
        it->second = chid;
      } else {
        // A lower id does not replace the stored one: the entry keeps the higher value and the
        // decrease is logged below.
        change = chid == previous ? Change::kSame : Change::kLower;
      }
    }
  }
  switch (change) {
    case Change::kInserted:
      ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2, L"Inserting " << id << L" with chid " << chid);
      break;
    case Change::kRaised:
      ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2, L"Updating " << id << L" from chid " << previous << L" to " << chid);
      break;
    case Change::kSame:
      break;
    case Change::kEchoSeen:
      ZR_LOG(chidManagerLog(), ZR_LOG_DEBUG2,
             L"Echo of " << id << L" with chid " << chid << L" came back before its save was noted");
      break;
    case Change::kLower:
      ZR_LOG_LOC(chidManagerLog(), ZR_LOG_ERROR,
                 L"Chid of " << id << L" decreased from " << previous << L" to " << chid);
      break;
  }
}

void ZrClientChidManager::update(int64_t chid) {
  {
    ZrMutexLock lock(m_recordLock);
    // Saves posting a task for nothing; the task checks again, because m_latest may have moved on
    // by the time it runs.
    if (!m_recording || chid <= m_latest) return;
  }
  ZrClosureTask::post(m_group.get(), [this, chid] { ChangeIdManager::update(*this, chid); });
}

void ZrClientChidManager::ChangeIdManager::update(ZrClientChidManager& manager, int64_t chid) {
  int64_t old = 0;
  bool save = false;
  bool advanced = false;
  ZrDatastoreSession* session = nullptr;
  std::unique_ptr<ZrRecord> record;
  {
    ZrMutexLock lock(manager.m_recordLock);
    old = manager.m_latest;
    save = manager.m_recording && (manager.m_updateCount + 1) % kSaveEvery == 0;
    if (chid > old) {
      advanced = true;
      // m_latest moves even if recording was turned off after the task was posted; only the count
      // and the save depend on m_recording.
      manager.m_latest = chid;
      if (manager.m_recording) {
        ++manager.m_updateCount;
        save = manager.m_updateCount % kSaveEvery == 0;
        if (save && manager.m_record != nullptr && manager.m_session != nullptr) {
          // The record is built under the lock but saved after it is released, so readers of the
          // change ids do not wait for the volume. If kSaveEvery were 10, the 10th and 20th
          // counted advances would get here.
          record = std::make_unique<ZrRecord>(chidRecordWith(*manager.m_record, chid));
          session = manager.m_session;
        }
      }
    }
  }
  ZR_LOG(
      chidManagerLog(), ZR_LOG_DEBUG2,
      L"ChangeIdManager::update {old:" << old << L" new:" << chid << L" save:" << (save ? L"true" : L"false") << L"}");
  if (!advanced || record == nullptr) return;
  const int32_t status = session->saveRecord(*record);
  // After a failure m_latest stays advanced while m_stored keeps the old id; the next try comes
  // with a later multiple of kSaveEvery.
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(chidManagerLog(), ZR_LOG_ERROR, L"ChangeIdManager::update failed saving with status " << status);
    return;
  }
  ZrMutexLock lock(manager.m_recordLock);
  if (manager.m_record != nullptr) manager.m_record->loadOwned(std::move(record));
  manager.m_stored = chid;
}

void ZrClientChidManager::setRecording(bool on) {
  ZrMutexLock lock(m_recordLock);
  m_recording = on;
}

bool ZrClientChidManager::isRecording() {
  ZrMutexLock lock(m_recordLock);
  return m_recording;
}

int64_t ZrClientChidManager::getLatestChid() {
  ZrMutexLock lock(m_recordLock);
  return m_latest;
}

int64_t ZrClientChidManager::getStoredChid() {
  ZrMutexLock lock(m_recordLock);
  return m_stored;
}

int32_t ZrClientChidManager::getUpdateCount() {
  ZrMutexLock lock(m_recordLock);
  return m_updateCount;
}

// Counts the ids with a noted save whose echo accept() has not yet seen.
size_t ZrClientChidManager::getSavedIdCount() {
  ZrMutexLock lock(m_mapLock);
  return m_saved.size();
}

void ZrClientChidManager::waitForUpdates() { m_group->waitForAllTasks(); }

// Both states are copied under their own locks, one after the other, and written out with neither
// held, so the two parts may stem from slightly different moments.
void ZrClientChidManager::audit(ZrAuditDump& dump) {
  bool haveRecord = false;
  int64_t latest = 0;
  bool recording = false;
  int32_t count = 0;
  {
    ZrMutexLock lock(m_recordLock);
    haveRecord = m_record != nullptr;
    latest = m_latest;
    recording = m_recording;
    count = m_updateCount;
  }
  std::vector<std::pair<std::wstring, int64_t>> pairs;
  {
    ZrMutexLock lock(m_mapLock);
    pairs.reserve(m_saved.size());
    for (const auto& [id, chid] : m_saved) pairs.emplace_back(id.getPath(), chid);
  }
  dump.startElement(L"chidmanager");
  if (haveRecord) {
    dump.writeAttribute(L"latest", latest);
  } else {
    dump.writeAttribute(L"latest", L"NULL");
  }
  dump.writeAttribute(L"recording", recording);
  dump.writeAttribute(L"cchids", count);
  if (!pairs.empty()) {
    dump.startElement(L"save_map");
    dump.writeAttribute(L"size", uint64_t(pairs.size()));
    for (const auto& [id, chid] : pairs) {
      dump.startElement(L"pair");
      dump.writeAttribute(L"dsid", id);
      dump.writeAttribute(L"chid", chid);
      dump.endElement();
    }
    dump.endElement();
  }
  dump.endElement();
}
