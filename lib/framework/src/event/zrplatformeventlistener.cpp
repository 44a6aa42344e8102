#include "event/zrplatformeventlistener.h"

#include "event/zrplatformeventmanager.h"
#include "task/zrtaskgroup.h"

ZrPlatformEventListener::ZrPlatformEventListener(ZrTaskManager* manager) {
  // Owning and serial: one event at a time, in posting order, each task
  // deleted once it has run.
  m_taskGroup = new ZrTaskGroup(manager, true);
  m_ownsGroup = true;
}

void ZrPlatformEventListener::startListening() {
  if (m_listening || m_taskGroup == nullptr) return;
  m_taskGroup->start();
  ZrPlatformEventManager::instance()->addListener(this);
  m_listening = true;
}

ZrPlatformEventListener::~ZrPlatformEventListener() { stopListening(); }

bool ZrPlatformEventListener::accepts(ZrPlatformEvent*) { return false; }

void ZrPlatformEventListener::stopListening() {
  if (m_listening) {
    m_listening = false;
    // Once removed, no post can add another task to the group.
    ZrPlatformEventManager::instance()->removeListener(this);
  }
  // Also the group of a listener that never started listening.
  if (m_ownsGroup && m_taskGroup != nullptr) {
    m_taskGroup->stop();
    delete m_taskGroup;
  }
  m_taskGroup = nullptr;
}
