#pragma once
// ZrClientChidManager: the sync engine's bookkeeping of client change ids
// ("clch", the change id the datastore gives an object's client-side
// version). It keeps two things:
//   - the latest client change id up to which the engine has applied
//     updates, persisted in the user's change-id record "fs_sync" (a
//     ZrChidRecord, field "chid_rec") every kSaveEvery advances, so that the
//     engine's initial query after a restart starts from there;
//   - the saved-id map: for each object the engine itself last saved or
//     removed, the client change id it had then, so that when the engine's
//     own save comes back through the live query it tells its echo (same
//     id: applied, the entry pruned), a newer update (applied) and an older
//     one (stale: the object must be read again).
//   - the early echoes: the live query may hand back the engine's own save
//     before the save has returned and recordSave has noted it. The last
//     kEarlyEchoLimit first updates are remembered with their change ids,
//     and a recordSave of the same id and change id then finds its echo
//     already seen and notes nothing, so no entry waits for an echo that
//     has come and gone.
//
// The engine manager makes it; the query manager initializes it when it
// opens its queries, asks accept before dispatching an update and calls
// update after; every save of the engine calls recordSave.
//
// The change-id record is reached through its record fields, so the
// manager needs only the record type registered with the object manager.
//
// Logger "libclient.chidmanager".
//
// Thread safety: any thread. accept and recordSave come from the query
// listeners on the "fs" pool and from engine work on other pools: the map's
// lock guards the saved-id map; the record's lock guards the record, the
// latest change id, recording and the update count. Advances run on the
// manager's serial group on the "fs" pool, one at a time; no lock is held
// while the record is saved or a line is logged.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrAuditDump;
class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrTaskGroup;
class ZrTaskManager;

class ZrClientChidManager {
 public:
  // The application whose change-id record the engine keeps.
  static constexpr wchar_t kApplicationName[] = L"fs_sync";
  // The record's type and its change-id field.
  static constexpr wchar_t kChidRecordType[] = L"ZrChidRecord";
  static constexpr char kChidField[] = "chid_rec";
  // The latest change id is saved on every this many advances.
  static constexpr int32_t kSaveEvery = 16;

  // The advances run on a serial group on the pool (the "fs" pool).
  explicit ZrClientChidManager(ZrTaskManager* fsPool);
  // Stops the group (an advance that runs is waited for).
  ~ZrClientChidManager();
  ZrClientChidManager(const ZrClientChidManager&) = delete;
  ZrClientChidManager& operator=(const ZrClientChidManager&) = delete;

  // Loads the change-id record at recordId through the session (not owned;
  // it outlives the manager's use of it), or saves a new one with change id
  // 0 when there is none; then starts the group. Throws
  // ZrDatastoreException when the record can be neither read nor made.
  void initialize(ZrDatastoreSession* session, const ZrDsId& recordId);

  // Whether an incoming update (or removal) of the object with this client
  // change id is stale and the object must be read again; false when it is
  // to be applied. The engine's own save coming back prunes its entry.
  bool accept(const ZrDsId& id, int64_t chid) ZR_EXCLUDES(m_mapLock);
  // Notes the client change id of an object the engine has just saved or
  // removed; a change id lower than the one noted is logged and ignored.
  void recordSave(int64_t chid, const ZrDsId& id) ZR_EXCLUDES(m_mapLock);
  // Advances the latest change id (on the group) when recording is on and
  // the change id is above it.
  void update(int64_t chid) ZR_EXCLUDES(m_recordLock);

  // Recording starts once the standing updates query has delivered its
  // initial updates.
  void setRecording(bool on) ZR_EXCLUDES(m_recordLock);
  bool isRecording() ZR_EXCLUDES(m_recordLock);
  // The latest change id (the record's, 0 before initialize).
  int64_t getLatestChid() ZR_EXCLUDES(m_recordLock);
  // The change id the record holds as last saved or loaded.
  int64_t getStoredChid() ZR_EXCLUDES(m_recordLock);
  int32_t getUpdateCount() ZR_EXCLUDES(m_recordLock);
  size_t getSavedIdCount() ZR_EXCLUDES(m_mapLock);

  // Blocks until the advances posted so far have run.
  void waitForUpdates();

  // Element "chidmanager" ("latest", "recording", "cchids"), with a
  // "save_map" of "pair" elements when the map is not empty.
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_mapLock, m_recordLock);

 private:
  // The body of the task update posts: advances and persists.
  struct ChangeIdManager {
    static void update(ZrClientChidManager& manager, int64_t chid);
  };

  struct DsIdHash {
    size_t operator()(const ZrDsId& id) const;
  };
  struct DsIdEqual {
    bool operator()(const ZrDsId& a, const ZrDsId& b) const;
  };
  using SavedIdMap = std::unordered_map<ZrDsId, int64_t, DsIdHash, DsIdEqual>;

 public:
  // First updates remembered as possible early echoes.
  static constexpr size_t kEarlyEchoLimit = 4096;

 private:
  const std::unique_ptr<ZrTaskGroup> m_group;

  ZrMutex m_mapLock;
  SavedIdMap m_saved ZR_GUARDED_BY(m_mapLock);
  // First updates by id, and their ids oldest first for the limit.
  SavedIdMap m_firstSeen ZR_GUARDED_BY(m_mapLock);
  std::deque<std::pair<ZrDsId, int64_t>> m_firstSeenOrder ZR_GUARDED_BY(m_mapLock);

  ZrMutex m_recordLock;
  std::unique_ptr<ZrDatastoreObject> m_record ZR_GUARDED_BY(m_recordLock);
  ZrDatastoreSession* m_session ZR_GUARDED_BY(m_recordLock) = nullptr;
  int64_t m_latest ZR_GUARDED_BY(m_recordLock) = 0;
  int64_t m_stored ZR_GUARDED_BY(m_recordLock) = 0;
  bool m_recording ZR_GUARDED_BY(m_recordLock) = false;
  int32_t m_updateCount ZR_GUARDED_BY(m_recordLock) = 0;
};
