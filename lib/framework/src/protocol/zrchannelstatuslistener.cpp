#include "protocol/zrchannelstatuslistener.h"

#include "task/zrtaskgroup.h"

ZrChannelStatusListener::ZrChannelStatusListener(ZrTaskManager* manager) : m_taskGroup(new ZrTaskGroup(manager, true)) {
  m_taskGroup->start();
}

ZrChannelStatusListener::~ZrChannelStatusListener() { stopNotifications(); }

ZrTaskGroup* ZrChannelStatusListener::getTaskGroup() { return m_taskGroup; }

void ZrChannelStatusListener::stopNotifications() {
  ZrTaskGroup* group = m_taskGroup;
  m_taskGroup = nullptr;
  if (group == nullptr) return;
  group->stop();
  delete group;
}

void ZrUpdateChannelStatusTask::execute() { m_listener->channelStatusChanged(m_state); }
