#pragma once
// ZrVolumeSyncer: keeps one part of the datastore in step between two
// sessions of the sync manager: a subclass's start opens one query on the
// source session, and its query listener applies what the query reports to
// the target session. The base holds the query and its listener, the name
// the syncer logs under ("1234_uploader" for the user's own bucket 1234,
// "1234_77_downloader" for bucket 77), the flags of its saves, and a serial
// task group on the "ZrSyncManager" pool on which query restarts run.
//
//   ZrVolumeSyncer* s = new ZrUploadSyncer(set, bucket);  // not running
//   s->start();               // running: the query is open
//   s->restartQuery(delay);   // later: stop(true), then start, on the group
//   s->stop(false);           // closes the query and stops the group
//
// Thread safety: every operation may be called from any thread. The
// syncer's lock is plain: nothing run under it takes it again (restarts are
// queued on the task group, and a completing pass restarts with the lock
// released); stop releases it before it closes the query so that queued
// notifications can finish. See ZrSyncSet for the order of the syncer's and
// the set's locks.

#include <ace/Time_Value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "log/zrlogger.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtaskgroup.h"

class ZrDatastoreSession;
class ZrQuery;
class ZrQueryListener;
class ZrSyncHost;
class ZrSyncSet;

class ZrVolumeSyncer {
 public:
  // Save flags of the subclasses' writes to their target session.
  static constexpr uint32_t kUploadSaveFlags = 8;
  static constexpr uint32_t kDownloadSaveFlags = 16;

  ZrVolumeSyncer(ZrSyncSet* syncSet, int32_t bucketId, const std::wstring& nameSuffix,
                 ZrDatastoreSession* sourceSession, ZrDatastoreSession* targetSession, uint32_t saveFlags);
  ZrVolumeSyncer(const ZrVolumeSyncer&) = delete;
  ZrVolumeSyncer& operator=(const ZrVolumeSyncer&) = delete;

  // Closes the query; unless keepTaskGroup, also stops the task group
  // (queued restarts are cancelled).
  virtual void stop(bool keepTaskGroup) ZR_EXCLUDES(m_lock);
  // The query's initial results are all in: tells the sync set and marks the
  // initial pass complete.
  virtual void handleExecComplete() ZR_EXCLUDES(m_lock);
  // Opens the syncer's query.
  virtual void start() = 0;
  virtual ~ZrVolumeSyncer();

  // While running: stop(true) then start on the task group after delay.
  void restartQuery(const ACE_Time_Value& delay) ZR_EXCLUDES(m_lock);

  const std::wstring& getName() const { return m_name; }
  const ZrDsId& getPath() const { return m_path; }
  ZrSyncSet* getSyncSet() const { return m_syncSet; }
  ZrSyncHost* getSyncHost() const;
  ZrDatastoreSession* getSourceSession() const { return m_sourceSession; }
  ZrDatastoreSession* getTargetSession() const { return m_targetSession; }
  uint32_t getSaveFlags() const { return m_saveFlags; }
  bool isRunning() ZR_EXCLUDES(m_lock);
  bool isInitialSyncComplete() ZR_EXCLUDES(m_lock);

  // "<user bucket>[_<bucket>]<suffix>" (the bucket part only when it is not
  // the logged-in user's).
  static std::wstring buildName(int32_t userBucketId, int32_t bucketId, const std::wstring& suffix);

 protected:
  // Drops the listener's queued callbacks and waits for one that is
  // running, so that the listener may be deleted; never called on the
  // listener's own thread.
  static void quiesceListener(ZrQueryListener& listener);
  // Replaces the query and its listener (deleting the old ones); the caller
  // opens the query. Requires the lock.
  void replaceQuery(std::unique_ptr<ZrQuery> query, std::unique_ptr<ZrQueryListener> listener) ZR_REQUIRES(m_lock);

  ZrSyncSet* const m_syncSet;
  const std::wstring m_name;
  const ZrDsId m_path;
  ZrDatastoreSession* const m_sourceSession;
  ZrDatastoreSession* const m_targetSession;
  const uint32_t m_saveFlags;
  ZrLogger* const m_log;
  ZrTaskGroupPtr m_taskGroup;

  ZrMutex m_lock;
  std::unique_ptr<ZrQuery> m_query ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrQueryListener> m_listener ZR_GUARDED_BY(m_lock);
  bool m_initialSyncComplete ZR_GUARDED_BY(m_lock) = false;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
};
