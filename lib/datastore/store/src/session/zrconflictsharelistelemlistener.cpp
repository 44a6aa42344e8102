#include "session/zrconflictsharelistelemlistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "query/zrrecordchanges.h"
#include "share/zrsharelistelem.h"

ZrConflictShareListElemListener::ZrConflictShareListElemListener(ZrQuerySession* session) : ZrQueryListener(session) {}

ZrConflictShareListElemListener::~ZrConflictShareListElemListener() = default;

void ZrConflictShareListElemListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object,
                                                   std::unique_ptr<ZrRecordChanges> /*changes*/, bool /*flag*/) {
  const auto* element = dynamic_cast<const ZrShareListElem*>(object.get());
  if (element == nullptr) return;
  ZrMutexLock lock(m_lock);
  m_found = true;
  m_text = element->getRecipEmail();
}

bool ZrConflictShareListElemListener::wasFound() const {
  ZrMutexLock lock(m_lock);
  return m_found;
}

std::wstring ZrConflictShareListElemListener::getText() const {
  ZrMutexLock lock(m_lock);
  return m_text;
}
