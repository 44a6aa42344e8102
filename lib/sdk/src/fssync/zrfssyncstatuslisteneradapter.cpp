#include "fssync/zrfssyncstatuslisteneradapter.h"

#include "api/zrfssyncstatuslistener.h"
#include "event/zrplatformevents.h"
#include "fssync/zrfssyncstatuseventimpl.h"

namespace ZRIMPL {

ZrFsSyncStatusListenerAdapter::ZrFsSyncStatusListenerAdapter(::ZrTaskManager* manager)
    : ZrPlatformEventListener(manager) {
  startListening();
}

ZrFsSyncStatusListenerAdapter::~ZrFsSyncStatusListenerAdapter() { stopListening(); }

bool ZrFsSyncStatusListenerAdapter::accepts(ZrPlatformEvent* event) {
  auto* status = dynamic_cast<ZrFsSyncStatusEvent*>(event);
  if (status == nullptr) return false;
  ZrMutexLock guard(m_lock);
  return m_listener != nullptr && status->m_dsId.getPath() == m_filter.getPath();
}

void ZrFsSyncStatusListenerAdapter::handle(ZrPlatformEvent* event) {
  auto* status = dynamic_cast<ZrFsSyncStatusEvent*>(event);
  if (status == nullptr) return;
  ZR::ZrFsSyncStatusListener* listener = getListener();
  if (listener == nullptr) return;
  ZrFsSyncStatusEventImpl delivered(status->m_path, status->m_remaining);
  listener->handleStatusEvent(&delivered);
}

void ZrFsSyncStatusListenerAdapter::setListener(ZR::ZrFsSyncStatusListener* listener) {
  // The listener's path is read before the lock: it is the application's.
  const wchar_t* path = listener != nullptr ? listener->getPath() : nullptr;
  ZrMutexLock guard(m_lock);
  m_listener = listener;
  if (listener != nullptr) m_filter = ZrPath(path != nullptr ? path : L"", L'/');
}

void ZrFsSyncStatusListenerAdapter::clearListener(ZR::ZrFsSyncStatusListener* listener) {
  ZrMutexLock guard(m_lock);
  if (m_listener == listener) m_listener = nullptr;
}

ZR::ZrFsSyncStatusListener* ZrFsSyncStatusListenerAdapter::getListener() {
  ZrMutexLock guard(m_lock);
  return m_listener;
}

}  // namespace ZRIMPL
