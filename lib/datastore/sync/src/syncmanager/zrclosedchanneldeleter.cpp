#include "syncmanager/zrclosedchanneldeleter.h"

#include <ace/Time_Value.h>

#include <utility>

#include "log/zrlog.h"
#include "protocol/zrmessagechannel.h"
#include "task/zrclosuretask.h"

ZrClosedChannelDeleter::ZrClosedChannelDeleter(ZrTaskGroup* group, ZrLogger* log) : m_group(group), m_log(log) {}

void ZrClosedChannelDeleter::deleteWhenCloseFinished(std::unique_ptr<ZrMessageChannel> channel) {
  if (!channel) return;
  if (channel->isCloseFinished()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"deallocating memory at " << static_cast<const void*>(channel.get()));
    channel.reset();
    return;
  }
  // The task's function must be copyable: it shares the channel's slot,
  // which the look empties when it takes the channel back.
  auto slot = std::make_shared<std::unique_ptr<ZrMessageChannel>>(std::move(channel));
  ZrClosureTask::post(
      m_group, [this, slot] { deleteWhenCloseFinished(std::move(*slot)); },
      ACE_Time_Value(static_cast<time_t>(kRecheckSeconds)));
}
