#pragma once
// The listeners through which ZrSyncStatusManager follows the client: one
// platform-event listener per event class it takes, the listener of its
// "SyncStatus" query, and the task of its one-second tick. Each platform
// listener is made on the manager's "StatusMgr" pool (so it gets a serial
// group there) and hands its events to the manager.
//
// Thread safety: made and deleted by the manager's lifecycle operations;
// accepts runs on the poster's thread, everything else on the pool.

#include <memory>

#include "event/zrplatformeventlistener.h"
#include "query/zrquerylistener.h"
#include "task/zrtask.h"

class ZrDatastoreObject;
class ZrPlatformEvent;
class ZrQuerySession;
class ZrRecordChanges;
class ZrSyncStatusManager;
class ZrTaskManager;

// "sync" events: whether the sync manager is connected.
class ZrSyncStatusEventListener : public ZrPlatformEventListener {
 public:
  ZrSyncStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool);
  ~ZrSyncStatusEventListener() override;
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

 private:
  ZrSyncStatusManager& m_manager;
};

// "bucket_sync" events: a bucket's metadata sync in progress or over.
class ZrMetadataSyncStatusEventListener : public ZrPlatformEventListener {
 public:
  ZrMetadataSyncStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool);
  ~ZrMetadataSyncStatusEventListener() override;
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

 private:
  ZrSyncStatusManager& m_manager;
};

// "fs_watch" and "fs_scan" events: the paths the sync engine works on.
class ZrFsLinkEventListener : public ZrPlatformEventListener {
 public:
  ZrFsLinkEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool);
  ~ZrFsLinkEventListener() override;
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

 private:
  ZrSyncStatusManager& m_manager;
};

// "file_upload_status" events: the transfer lists.
class ZrTransferStatusEventListener : public ZrPlatformEventListener {
 public:
  ZrTransferStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool);
  ~ZrTransferStatusEventListener() override;
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

 private:
  ZrSyncStatusManager& m_manager;
};

// Differential upload states; an event without a state is ignored.
class ZrDiffTransferStatusEventListener : public ZrPlatformEventListener {
 public:
  ZrDiffTransferStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool);
  ~ZrDiffTransferStatusEventListener() override;
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

 private:
  ZrSyncStatusManager& m_manager;
};

// The "SyncStatus" query's file groups go to notifyFileUpdate; other
// objects are ignored.
class ZrSyncStatusQueryListener : public ZrQueryListener {
 public:
  ZrSyncStatusQueryListener(ZrSyncStatusManager& manager, ZrQuerySession* session);

  using ZrQueryListener::handleFailTestSpec;
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool flag) override;
  void handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes) override;

 private:
  void pass(const wchar_t* what, const ZrDatastoreObject* object);

  ZrSyncStatusManager& m_manager;
};

// One status tick.
class ZrStatusTimerTask final : public ZrTask {
 public:
  explicit ZrStatusTimerTask(ZrSyncStatusManager& manager, ZrTaskManager* pool);
  ~ZrStatusTimerTask() override;
  void execute() override;

 private:
  ZrSyncStatusManager& m_manager;
};
