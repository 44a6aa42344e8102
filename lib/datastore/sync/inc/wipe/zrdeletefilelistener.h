#pragma once
// ZrDeleteFileListener: the query listener of the datastore wiper. For every
// object the wipe query reports it deletes the file contents that this
// computer stores for it (a file group's versions that have a local copy,
// through the storage manager) and purges its record from the volume through
// the session. A removed (deleted) object only has its record purged. Every
// failure of a file or record is logged and the wipe goes on; nothing is
// thrown. Whether the query's last run failed is kept (queryFailed) for the
// wiper: the volume retries a failed run, and a retry that reaches its end
// (updatesComplete) undoes the failures before it. The records the
// query delivers are wiped as they are, never loaded as objects, so one that
// would not load is wiped all the same.
//
// Thread safety: the callbacks run one at a time on the listener's serial
// task group (ZrQueryListener); the session is used from there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "query/zrquerylistener.h"

class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrDsId;
class ZrRecord;
class ZrRecordChanges;

class ZrDeleteFileListener : public ZrQueryListener {
 public:
  // Removal flags of the purge: no notifications, no tombstone.
  static constexpr uint32_t kPurgeFlags = 0x42;
  static constexpr uint32_t kPurgeDeletionFlags = 1;

  // The session (not owned) must outlive the listener.
  explicit ZrDeleteFileListener(ZrDatastoreSession& session);
  ~ZrDeleteFileListener() override;

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool flag) override;
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override;
  void handleError() override;
  void updatesComplete() override;

  // Whether the query's last run ended in an error rather than at its end.
  bool queryFailed() const { return m_queryFailed.load(std::memory_order_acquire); }

 private:
  // The record's file contents (a file group's) and its record.
  void wipe(const ZrRecord& record, const std::wstring& name, const ZrDsId& path);
  // Deletes the stored contents of every version of the group's
  // "global_map" that has a local copy, in key order.
  void deleteLocalCopies(const ZrRecord& group, const std::wstring& name, const ZrDsId& path);
  void purge(const ZrRecord& record, const ZrDsId& path);

  ZrDatastoreSession& m_session;
  std::atomic<bool> m_queryFailed{false};
};
