#pragma once
// ZrCollectingQueryListener: keeps the datastore objects a one-off query
// delivers, for its owner to handle once the execution has returned (so
// nothing is done from the listener's callbacks, which may not wait for
// the owner's locks).
//
// Thread safety: the callbacks run on the session's callback threads;
// take may be called from any thread.

#include <memory>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerylistener.h"

class ZrCollectingQueryListener : public ZrQueryListener {
 public:
  explicit ZrCollectingQueryListener(ZrQuerySession* session) : ZrQueryListener(session) {}
  ~ZrCollectingQueryListener() override { shutdown(); }

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    if (!object) return;
    ZrMutexLock lock(m_lock);
    m_objects.push_back(std::move(object));
  }

  // What was delivered so far; the listener holds nothing afterwards.
  std::vector<std::unique_ptr<ZrDatastoreObject>> take() {
    ZrMutexLock lock(m_lock);
    return std::move(m_objects);
  }

 private:
  ZrMutex m_lock;
  std::vector<std::unique_ptr<ZrDatastoreObject>> m_objects ZR_GUARDED_BY(m_lock);
};
