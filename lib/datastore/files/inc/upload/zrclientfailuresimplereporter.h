#pragma once
// ZrClientFailureSimpleReporter: saves single failure reports through a
// session its caller gives (the sync manager's reporter of refused
// downloads, "SyncDownloadReporter", with its remote session). Each report
// is stamped with this computer's workspace id and, as its user, the
// workspace id's bucket (-1 while the id is not known), placed below that
// bucket's working DsId and saved asynchronously; the outcome is only
// logged, under the reporter's name.
//
// Thread safety: report may be called from any thread. Completions run on
// the reporter's serial group on the default pool. Destruction leaves the
// workspace-id repository, stops the group and drops the saves still
// outstanding (they are not logged).

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "workspace/zrworkspaceidrepositorylistener.h"

class ZrClientFailureReportObject;
class ZrDatastoreSession;
class ZrLogger;
class ZrTaskGroup;
class ZrWorkspaceIdRepository;

class ZrClientFailureSimpleReporter : public ZrWorkspaceIdRepositoryListener {
 public:
  // The bucket id while the workspace id is not known.
  static constexpr int32_t kNoBucket = -1;

  // Registers with the repository (the process's when null).
  explicit ZrClientFailureSimpleReporter(std::wstring name, ZrWorkspaceIdRepository* repository = nullptr);
  ZrClientFailureSimpleReporter(const ZrClientFailureSimpleReporter&) = delete;
  ZrClientFailureSimpleReporter& operator=(const ZrClientFailureSimpleReporter&) = delete;
  ~ZrClientFailureSimpleReporter() override;

  void onWorkspaceId(const ZrDsId& workspaceId) override ZR_EXCLUDES(m_lock);

  // Saves the report through the session (which must stay open until the
  // save completes).
  void report(ZrDatastoreSession& session, std::unique_ptr<ZrClientFailureReportObject> report) ZR_EXCLUDES(m_lock);

  const std::wstring& getName() const { return m_name; }
  int32_t getBucketId() ZR_EXCLUDES(m_lock);
  // Saves issued and not yet completed.
  size_t pendingSaveCount() ZR_EXCLUDES(m_lock);

 private:
  class ZrDsResultListener;

  void saveCompleted(ZrDsResultListener* listener) ZR_EXCLUDES(m_lock);

  ZrLogger* const m_log;
  const std::wstring m_name;
  ZrWorkspaceIdRepository& m_repository;
  const std::unique_ptr<ZrTaskGroup> m_group;
  ZrMutex m_lock;
  ZrDsId m_workspaceId ZR_GUARDED_BY(m_lock);
  int32_t m_bucketId ZR_GUARDED_BY(m_lock) = kNoBucket;
  std::set<ZrDsResultListener*> m_outstanding ZR_GUARDED_BY(m_lock);
};
