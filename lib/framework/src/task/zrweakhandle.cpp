#include "task/zrweakhandle.h"

#include <utility>

// The read side outlives the constructor, which the checker cannot follow.
ZrWeakHandle::Scope::Scope(const ZrWeakHandle& handle) ZR_NO_THREAD_SAFETY_ANALYSIS : m_state(handle.m_state) {
  if (!m_state) return;
  m_state->lock.lock_shared();
  m_alive = m_state->alive.load();
  // A dead anchor stays dead: no need to hold its lock.
  if (!m_alive) m_state->lock.unlock_shared();
}

// Gives back the read side the constructor kept (see above).
ZrWeakHandle::Scope::~Scope() ZR_NO_THREAD_SAFETY_ANALYSIS {
  if (m_alive) m_state->lock.unlock_shared();
}

ZrWeakAnchor::ZrWeakAnchor() : m_state(std::make_shared<ZrWeakAnchorState>()) {}

ZrWeakAnchor::~ZrWeakAnchor() { invalidate(); }

void ZrWeakAnchor::invalidate() {
  if (!m_state->alive.load()) return;
  ZrWriterLock lock(m_state->lock);
  m_state->alive.store(false);
}
