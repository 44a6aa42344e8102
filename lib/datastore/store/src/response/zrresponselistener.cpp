#include "response/zrresponselistener.h"

#include "task/zrtaskgroup.h"

namespace {

constexpr bool kSerial = true;

}  // namespace

ZrResponseListener::ZrResponseListener(ZrTaskManager* manager) : ZrResponseListener(manager, StartMode::kStartNow) {}

ZrResponseListener::ZrResponseListener(ZrTaskManager* manager, StartMode start)
    : m_taskGroup(new ZrTaskGroup(manager, kSerial)), m_ownsTaskGroup(true) {
  if (start == StartMode::kStartNow) m_taskGroup->start();
}

ZrResponseListener::ZrResponseListener(ZrTaskGroup* group) : m_taskGroup(group), m_ownsTaskGroup(false) {}

ZrResponseListener::~ZrResponseListener() {
  try {
    shutdownOwnedGroup();
  } catch (...) {
    // Destruction goes on; the group below is deleted either way.
  }
  if (m_ownsTaskGroup) delete m_taskGroup;
}

void ZrResponseListener::shutdown() { shutdownOwnedGroup(); }

void ZrResponseListener::shutdownOwnedGroup() {
  if (!m_ownsTaskGroup || !m_taskGroup->isStarted()) return;
  m_taskGroup->waitForAllTasks();
  m_taskGroup->stop();
}

void ZrResponseListener::cancelPending() {
  if (!m_ownsTaskGroup) return;
  // Unlike stop, this neither waits for a running callback nor skips a group
  // that was never started.
  m_taskGroup->cancelAll(true);
}
