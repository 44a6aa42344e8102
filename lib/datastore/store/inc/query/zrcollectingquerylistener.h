#pragma once
// ZrBasicCollectingQueryListener: keeps what a one-off query delivers, for
// its owner to handle once the execution has returned (so nothing is done
// from the listener's callbacks, which may not wait for the owner's locks).
// ZrCollectingQueryListener keeps the datastore objects built from the
// records; ZrCollectingRecordListener keeps the records themselves, for an
// owner that edits and saves them as they were stored.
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
#include "record/zrrecord.h"

// Payload is ZrDatastoreObject or ZrRecord: the form of handleUpdate whose
// payload is kept.
template <class Payload>
class ZrBasicCollectingQueryListener : public ZrQueryListener {
 public:
  explicit ZrBasicCollectingQueryListener(ZrQuerySession* session) : ZrQueryListener(session) {}
  ~ZrBasicCollectingQueryListener() override { shutdown(); }

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<Payload> payload, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    if (!payload) return;
    ZrMutexLock lock(m_lock);
    m_payloads.push_back(std::move(payload));
  }

  // What was delivered so far; the listener holds nothing afterwards.
  std::vector<std::unique_ptr<Payload>> take() {
    ZrMutexLock lock(m_lock);
    return std::move(m_payloads);
  }

 private:
  ZrMutex m_lock;
  std::vector<std::unique_ptr<Payload>> m_payloads ZR_GUARDED_BY(m_lock);
};

using ZrCollectingQueryListener = ZrBasicCollectingQueryListener<ZrDatastoreObject>;
using ZrCollectingRecordListener = ZrBasicCollectingQueryListener<ZrRecord>;
