#pragma once
// ZrConflictShareListElemListener: the listener of the query that looks for
// the share-list element naming the user who made a competing version of a
// file: it remembers whether an element was reported and the "recip_email"
// of the last one (each report overwrites the text).
//
// Thread safety: the callbacks run on the listener's serial task group; the
// owner reads the result from any thread (a mutex guards it), normally
// after the query has run to completion.

#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerylistener.h"

class ZrDatastoreObject;
class ZrQuerySession;
class ZrRecordChanges;

class ZrConflictShareListElemListener : public ZrQueryListener {
 public:
  explicit ZrConflictShareListElemListener(ZrQuerySession* session);
  ~ZrConflictShareListElemListener() override;

  using ZrQueryListener::handleUpdate;
  // Takes the object as a ZrShareListElem and keeps its "recip_email";
  // other objects are dropped unread.
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;

  // Whether an element was reported.
  bool wasFound() const ZR_EXCLUDES(m_lock);
  // The "recip_email" of the last element reported; empty when none was.
  std::wstring getText() const ZR_EXCLUDES(m_lock);

 private:
  mutable ZrMutex m_lock;
  bool m_found ZR_GUARDED_BY(m_lock) = false;
  std::wstring m_text ZR_GUARDED_BY(m_lock);
};
