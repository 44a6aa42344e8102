#pragma once
// ZrClientFailureReportSaver: stores the client's failure reports in the
// user's bucket, from where the metadata sync carries them to the service.
// It is started once, by the first reporter that starts, with that
// reporter's session, the computer's workspace id and the user id; every
// report is then stamped with both ids, placed below the working DsId of
// the user's bucket and saved asynchronously. A report handed over before
// start is dropped (logged). Save failures are only reported to the saver
// listener; no report is retried.
//
// Thread safety: every operation may be called from any thread. One mutex
// guards the state; a save is issued under it on the caller's thread, and
// its completion runs on the saver's serial task group, without the mutex,
// where it tells the saver listener. Destruction stops the group (waiting
// for a completion that is running) and drops the saves still outstanding:
// their listeners hear nothing.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "upload/zrclientfailurereporterinterfaces.h"

class ZrDatastoreSession;
class ZrLogger;
class ZrTaskGroup;
class ZrTaskManager;

class ZrClientFailureReportSaver : public ZrClientFailureReportSaverInterface {
 public:
  // Completions run on the pool (the default pool when null).
  explicit ZrClientFailureReportSaver(ZrTaskManager* pool);
  ZrClientFailureReportSaver(const ZrClientFailureReportSaver&) = delete;
  ZrClientFailureReportSaver& operator=(const ZrClientFailureReportSaver&) = delete;
  ~ZrClientFailureReportSaver() override;

  void start(const std::shared_ptr<ZrDatastoreSession>& session, const ZrDsId& workspaceId, int32_t userId) override
      ZR_EXCLUDES(m_lock);
  void saveObject(std::unique_ptr<ZrClientFailureReportObject> report, ZrClientFailureReportSaverListener* listener,
                  const std::wstring& description) override ZR_EXCLUDES(m_lock);

  bool isStarted() ZR_EXCLUDES(m_lock);
  // Saves issued and not yet completed.
  size_t pendingSaveCount() ZR_EXCLUDES(m_lock);

 private:
  class FailureObjectSaveListener;

  // A completed save's listener leaves the outstanding set (and is deleted
  // by the caller).
  void saveCompleted(FailureObjectSaveListener* listener) ZR_EXCLUDES(m_lock);

  ZrLogger* const m_log;
  const std::unique_ptr<ZrTaskGroup> m_group;
  ZrMutex m_lock;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  std::shared_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  ZrDsId m_workspaceId ZR_GUARDED_BY(m_lock);
  int32_t m_userId ZR_GUARDED_BY(m_lock) = 0;
  std::set<FailureObjectSaveListener*> m_outstanding ZR_GUARDED_BY(m_lock);
};
