#pragma once
// ZrFsQueryManager: the datastore queries through which the sync engine
// learns what changed on the datastore side, with their listeners, and the
// two saves every part of the engine writes objects into the local volume
// with.
//
//   "fs-init"         the folders and file groups changed since the stored
//                     client change id, once, in change-id order
//   "fs-updates"      the same as a live query (with the temp-monitored
//                     file groups), after "fs-init"
//   "fs-fails"        live: objects that stop matching its tests
//   "fs-sharedfolder" live: this workspace's shared-folder references
//   "fs-roots"        once at start: this workspace's root folders and
//                     references
//   "fs-tempmon"      once: the temp-monitored file groups
//   "fs-children"     once: the children of a folder
//   "fs-name"         once: the children of a folder with a name
//
// Folders and files go to the engine's remote-change dispatcher, root
// folders and references to the roots manager; the client change-id
// manager tells the echo of the engine's own saves from newer and stale
// updates and keeps the stored change id moving once the live query has
// delivered its initial updates. The enumeration of a root's children is
// followed (nest levels) until it and the sub-folder enumerations below it
// are complete. Logger "fs.query".
//
// Every save's status is the volume's: a save reported as done was done,
// and only a save that was done is noted with the change-id manager.
//
// Thread safety: openQueries, closeQueries and stop are serialised by the
// manager's lock; the execute forms block their caller until the query has
// delivered everything; the saves may be called from any thread. Listener
// callbacks run as serial groups (the "fs" pool for the standing queries).

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrfsquerycontext.h"
#include "task/zrweakhandle.h"

class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrFsFilePath;
class ZrQuery;
class ZrQueryListener;
class ZrTrafficControlledQuery;

class ZrFsQueryManager {
 public:
  class UpdatesListener;
  class RelayListener;
  class FailTestSpecListener;
  class AddRootsListener;
  class FilesTempMonListener;
  class InitialSyncListener;

  // The agent name of the sessions' token.
  static constexpr wchar_t kAgentName[] = L"fs";
  // The notify masks of the standing and one-shot queries.
  static constexpr uint32_t kFailsNotifyMask = 256;
  static constexpr uint32_t kLiveNotifyMask = 3;
  static constexpr wchar_t kTempMonHints[] = L"idx_b_mon_tmp";

  explicit ZrFsQueryManager(const ZrFsQueryContext& context);
  // stop, then the members.
  ~ZrFsQueryManager();
  ZrFsQueryManager(const ZrFsQueryManager&) = delete;
  ZrFsQueryManager& operator=(const ZrFsQueryManager&) = delete;

  // The receivers, before the queries open.
  void setRootHandler(ZrFsRootHandler* roots) { m_context.roots = roots; }
  void setRemoteChangeHandler(ZrFsRemoteChangeHandler* engine) { m_context.engine = engine; }
  void setSharedFolderFinder(ZrFsSharedFolderFinder* finder) { m_context.sharedFolders = finder; }

  // Opens both sessions with a token of agent "fs" for the logged-in user;
  // the "fs" session works in the user's bucket.
  void openSessions();
  // "fs-init" (returns when it has been passed on), then the standing
  // queries. Throws ZrDatastoreException when the change-id record can be
  // neither read nor made. Once closed by request, only logs.
  void openQueries() ZR_EXCLUDES(m_lock);
  // Closes the standing queries for good.
  void closeQueries() ZR_EXCLUDES(m_lock);
  bool isClosedByRequest() ZR_EXCLUDES(m_lock);
  // Closes the queries, then the sessions, and waits for the listeners'
  // work; nothing of the manager runs afterwards.
  void stop() ZR_EXCLUDES(m_lock);

  // ---- One-shot queries (each returns when everything was delivered) ----
  void executeRootsQuery();
  // Into the listener; without one, the temp-monitored file groups go to
  // the engine.
  void executeTempMonQuery(ZrQueryListener* listener = nullptr);
  void executeChildrenQuery(const ZrDsId& folder, ZrQueryListener* listener);
  // The children of a root (its first enumeration) and of a folder below
  // one, relayed to the updates listener in order with the live updates.
  void executeRootChildrenQuery(const ZrDsId& root, const ZrFsFilePath& path);
  void executeSubfolderChildrenQuery(const ZrDsId& folder, const ZrFsFilePath& path);
  void executeNameQuery(const ZrDsId& parent, const std::wstring& name, ZrQueryListener* listener);

  // ---- Saves into the local volume through the "fs" session ----
  // True when the volume saved the object; then its client change id is
  // noted with the change-id manager. A failure is logged.
  bool saveToLocalVolume(ZrDatastoreObject& object);
  // The batched save: with moreToCome the object is saved in the batch's
  // transaction (and noted); without, the batch held so far is committed.
  // Either way the result is the volume's status.
  bool saveToLocalVolumeInBatch(ZrDatastoreObject& object, bool moreToCome);
  // The object at the id, read through the "fs" session; null when it
  // cannot be read.
  std::unique_ptr<ZrDatastoreObject> getObjectFromVolume(const ZrDsId& id);

  // Replaces the updates listener's initial-sync listener by a new one for
  // the logged-in user.
  void createInitialSyncListener();

  UpdatesListener& getUpdatesListener() { return *m_updatesListener; }
  ZrDatastoreSession* getFsSession() { return m_fsSession.get(); }
  ZrDatastoreSession* getSyncSession() { return m_syncSession.get(); }
  const ZrFsQueryContext& context() const { return m_context; }
  ZrDsId localWorkspaceId() const;
  // The logged-in user's working DsId ("/" when nobody is logged in).
  ZrDsId userWorkingDsId() const;

 private:
  friend class UpdatesListener;
  friend class RelayListener;
  friend class FailTestSpecListener;
  friend class AddRootsListener;
  friend class FilesTempMonListener;
  friend class InitialSyncListener;

  void executeInitialQuery();
  // Names the query "fs-children", places it at the folder's parent and
  // adds the two child tests.
  void setupChildrenQuery(const ZrDsId& folder, ZrQuery& query);
  void executeRelayedChildrenQuery(const ZrDsId& folder, const ZrFsFilePath& path, bool root);
  // Logs the failure of a save.
  void logFailedSave(const ZrDatastoreObject& object, int32_t status);

  ZrFsQueryContext m_context;
  std::unique_ptr<ZrDatastoreSession> m_fsSession;
  std::unique_ptr<ZrDatastoreSession> m_syncSession;
  std::unique_ptr<ZrTrafficControlledQuery> m_updatesQuery;
  std::unique_ptr<ZrQuery> m_failsQuery;
  std::unique_ptr<ZrQuery> m_sharedFolderQuery;
  std::unique_ptr<UpdatesListener> m_updatesListener;
  std::unique_ptr<FailTestSpecListener> m_failListener;
  // Reached by relayed tasks and listeners that may outlive a stop.
  ZrWeakAnchor m_anchor;

  ZrMutex m_lock;
  std::unique_ptr<AddRootsListener> m_addRootsListener ZR_GUARDED_BY(m_lock);
  bool m_closedByRequest ZR_GUARDED_BY(m_lock) = false;
  bool m_stopped ZR_GUARDED_BY(m_lock) = false;
};
