#pragma once
// ZrChannelStatusListener: told about the state changes of the channels it
// registered with (ZrMessageChannel::registerStatusListner). Each change
// reaches it as a ZrUpdateChannelStatusTask on its own serial task group, so
// it never runs on the channel's thread and sees the changes in order.
//
// Thread safety: channelStatusChanged runs on the listener's task group. A
// subclass whose channelStatusChanged uses its own members calls
// stopNotifications() first in its destructor (after leaving its channels).

#include <cstdint>

#include "task/zrtask.h"

class ZrTaskGroup;
class ZrTaskManager;

class ZrChannelStatusListener {
 public:
  // The group runs on manager (the default pool when null).
  explicit ZrChannelStatusListener(ZrTaskManager* manager = nullptr);
  ZrChannelStatusListener(const ZrChannelStatusListener&) = delete;
  ZrChannelStatusListener& operator=(const ZrChannelStatusListener&) = delete;
  virtual ~ZrChannelStatusListener();

  // The serial, owning, started group the notifications run on; null once
  // notifications have stopped.
  virtual ZrTaskGroup* getTaskGroup();
  // The channel's new state (ZrMessageChannel::CHANSTATE_...).
  virtual void channelStatusChanged(int32_t state) = 0;

 protected:
  // Stops the group: a running notification is waited for, queued ones are
  // dropped. Safe to call more than once.
  void stopNotifications();

 private:
  ZrTaskGroup* m_taskGroup;
};

// Calls the listener's channelStatusChanged(state) when run.
class ZrUpdateChannelStatusTask : public ZrTask {
 public:
  ZrUpdateChannelStatusTask(ZrChannelStatusListener* listener, int32_t state) : m_listener(listener), m_state(state) {}
  void execute() override;

 private:
  ZrChannelStatusListener* m_listener;
  int32_t m_state;
};
