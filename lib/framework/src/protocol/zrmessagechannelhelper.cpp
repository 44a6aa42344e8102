#include "protocol/zrmessagechannelhelper.h"

#include <memory>
#include <utility>

#include "log/zrlog.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

constexpr wchar_t kPoolName[] = L"ZrMessageChannelHelper";
constexpr int kThreads = 1;

ZrLogger* connectionLogger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection");
  return s_log;
}

}  // namespace

ZrMessageChannelHelper& ZrMessageChannelHelper::instance() {
  // Never destroyed: closes may be posted until the process ends.
  static ZrMessageChannelHelper* const s_instance = new ZrMessageChannelHelper();
  return *s_instance;
}

ZrMessageChannelHelper::ZrMessageChannelHelper() : m_pool(std::make_unique<ZrThreadTaskManager>(kPoolName, false)) {
  m_pool->setNumThreads(kThreads);
  m_pool->start();
  m_group = std::make_unique<ZrTaskGroup>(m_pool.get(), false);
  m_group->start();
}

ZrMessageChannelHelper::~ZrMessageChannelHelper() {
  m_group.reset();
  m_pool->stop();
}

void ZrMessageChannelHelper::addTask(std::unique_ptr<ZrTask> task) { m_group->addTask(std::move(task)); }

void ZrMessageChannelHelper::waitForAllTasks() { m_group->waitForAllTasks(); }

ZrCloseChannelTask::ZrCloseChannelTask(ZrConnectionRef connection, int32_t channelId)
    : m_connection(std::move(connection)), m_channelId(channelId) {}

void ZrCloseChannelTask::execute() {
  // The reference goes when the close has run, not when the group gets to
  // deleting the task: whoever waited for the close may drop the connection.
  ZrConnectionRef held = std::move(m_connection);
  ZrConnection* connection = held.get();
  if (connection == nullptr) return;
  ZrRecursiveMutexLock lock(connection->channelTableLock());
  ZrMessageChannel* channel = connection->findChannel(m_channelId);
  if (channel == nullptr) {
    // Closed with its connection's teardown meanwhile: nothing left to do.
    const int level = connection->channelsForgotten() ? ZR_LOG_DEBUG2 : ZR_LOG_ERROR;
    ZR_LOG_LOC(connectionLogger(), level,
               connection->getPeerName() << L" (" << static_cast<void*>(connection)
                                         << L") - closeChannel - channel not found");
    return;
  }
  // The channel is closing: no close request goes back.
  channel->close(connection, true);
  // A channel made for the peer is not kept past its close.
  connection->getProtoChannel()->releaseClosedPeerChannels(connection);
}
