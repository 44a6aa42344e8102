#include "query/zrtrafficcontrolledquerylistener.h"

#include <memory>

#include "query/zrtcqinternal.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {
constexpr const wchar_t* kPrivateThreadSuffix = L"_ZrTrafficControlledQuery_internalQueryListenerThread";
}  // namespace

ZrTrafficControlledQueryListener::ZrTrafficControlledQueryListener(ZrQuerySession* session)
    : ZrQueryListener(session),
      m_pool(std::make_unique<ZrThreadTaskManager>(getTaskGroup()->getName() + kPrivateThreadSuffix)) {
  m_pool->setNumThreads(1);
  m_pool->start();
  m_mediator = std::make_unique<zrtcq_internal::QueryCallbackMediator>(this, m_pool.get());
}

ZrTrafficControlledQueryListener::~ZrTrafficControlledQueryListener() {
  try {
    m_mediator->shutdown();
  } catch (...) {
    // Destruction goes on.
  }
  getTaskGroup()->waitForAllTasks();
  m_pool->stop();
  m_mediator.reset();
  m_pool.reset();
}

size_t ZrTrafficControlledQueryListener::pendingCount() { return 0; }

void ZrTrafficControlledQueryListener::pendingCountFell() { m_mediator->backlogFell(); }
