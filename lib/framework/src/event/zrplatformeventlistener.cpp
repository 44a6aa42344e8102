#include "event/zrplatformeventlistener.h"

#include "event/zrplatformeventmanager.h"
#include "task/zrtaskgroup.h"

ZrPlatformEventListener::ZrPlatformEventListener(ZrTaskManager* manager) {
  // Owning and serial: one event at a time, in posting order, each task
  // deleted once it has run.
  m_taskGroup = new ZrTaskGroup(manager, true, true);
  m_ownsGroup = true;
  ZrPlatformEventManager::instance()->addListener(this);
  m_listening = true;
  m_taskGroup->start();
}

ZrPlatformEventListener::~ZrPlatformEventListener() { stopListening(); }

bool ZrPlatformEventListener::accepts(ZrPlatformEvent*) { return false; }

void ZrPlatformEventListener::stopListening() {
  if (!m_listening) return;
  m_listening = false;
  // Once removed, no post can add another task to the group.
  ZrPlatformEventManager::instance()->removeListener(this);
  if (m_ownsGroup && m_taskGroup != nullptr) {
    m_taskGroup->stop();
    delete m_taskGroup;
  }
  m_taskGroup = nullptr;
}
