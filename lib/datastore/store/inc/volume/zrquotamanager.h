#pragma once
// ZrQuotaManager: the process-wide keeper of the users' quota records. It
// knows how much of which resource kind a stored record uses
// (getResourceUsage, asked by the local volume for the quota impact of each
// save and removal, and by the upload quota check), and it reads and writes
// the ZrResourceMetrics record stored at a user's quota DsId (the user's
// working DsId followed by "/quota"): setQuota sets the limit of
// "default_file_storage" for the configured-user loader and the bootstrap of
// the datastore services, and computeAvailable tells the client SDK what a
// user may still store.
//
// Records are read and saved through a RecordStore, the blocking get and
// save of the manager's own datastore session, which the datastore session
// layer installs at start-up (setRecordStore). Without a store every lookup
// fails with status kError, so setQuota logs "setQuota failed" and answers
// false. Failures are logged on "datastore.quota_manager" and reported by a
// null result or false; nothing here throws.
//
// Thread safety: instance() creates the manager once under a lock. The
// manager has no lock of its own: its operations are reentrant and rely on
// the store. Two concurrent setQuota calls for one user may both read the
// old record; the later save wins. Install the store before the first call;
// it must outlive its use.

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/zrconfiglistener.h"
#include "lifecycle/zrlifecyclelistener.h"

class ZrDsId;
class ZrLogger;
class ZrObject;
class ZrRecord;
class ZrResourceMetrics;

class ZrQuotaManager : public ZrConfigListener, public ZrLifecycleListener {
 public:
  // The name under which the manager takes part in configuration and lifecycle.
  static constexpr const wchar_t* kComponentName = L"ZrQuotaManager";
  // The agent name of the manager's session token (superuser role).
  static constexpr const wchar_t* kAgentName = L"datastoreQuotaManager";

  // The blocking record access of the manager's datastore session.
  class RecordStore {
   public:
    // Statuses, those of the datastore volumes.
    static constexpr int kOk = 0;
    static constexpr int kNotFound = 1;
    static constexpr int kError = 3;

    virtual ~RecordStore() = default;
    // The object stored at path, built as its registered type: kOk with the
    // object in out, kNotFound, or another failure status.
    virtual int getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) = 0;
    // Writes the object's fields into its record and saves it at the
    // object's DsId: kOk or a failure status.
    virtual int saveObject(ZrObject& object) = 0;
  };

  // The manager, created (and registered for configuration as
  // "ZrQuotaManager") on first use; never destroyed.
  static ZrQuotaManager* instance();

  // Installs the store (not owned); null removes it.
  void setRecordStore(RecordStore* store) { m_store.store(store); }
  RecordStore* getRecordStore() const { return m_store.load(); }

  // The resource kind (ZrResourceType) and the bytes one stored record uses.
  // A file group uses the total size of its head version (the version that
  // "last_key" names in "global_map"), against "committed_file_storage" once
  // the server holds that version, else against "pending_file_storage"; an
  // unknown size (-1) counts 0. Every other record, a diff-sync request (a
  // file group that stores nothing of its own) and a group whose head version
  // cannot be found use 0 bytes of "none". Never fails.
  void getResourceUsage(const ZrRecord& record, int32_t& resourceKey, int64_t& usage) const;

  // The user's quota record, created empty and saved first when the user has
  // none; null (logged) when it cannot be read, is not a quota record or
  // cannot be created.
  std::unique_ptr<ZrResourceMetrics> getResourceMetrics(uint32_t userId);

  // Sets the user's "default_file_storage" quota in bytes (-1: no limit) and
  // saves the record; an unchanged value saves nothing. False (logged) when
  // the record cannot be read or saved.
  bool setQuota(uint32_t userId, int64_t quota);

  // What the user may still store: the quota of "default_file_storage" less
  // the usage counted against it, less the external usage pending and
  // committed, never below 0 unless the account is already over its quota
  // (then the overrun, negative). quota and used are the values read.
  // Always true.
  static bool computeAvailable(int64_t& quota, int64_t& used, const ZrResourceMetrics& metrics, int64_t& available);

  // Configuration and lifecycle change nothing.
  void configure(ZrConfigElement* /*root*/) override {}
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  ZrQuotaManager();
  ~ZrQuotaManager() override;

  std::atomic<RecordStore*> m_store{nullptr};
  ZrLogger* m_log;
};
