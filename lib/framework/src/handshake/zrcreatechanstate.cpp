/*
 * Carries a channel id and object type to or from a record; both fields go through the same calls
 * for loading and saving.
 */
#include "handshake/zrcreatechanstate.h"

#include <utility>

#include "object/zrrecordaccess.h"

ZrCreateChanState::ZrCreateChanState(int32_t channelId, std::wstring objectType)
    : m_channelId(channelId), m_objectType(std::move(objectType)) {}

ZrCreateChanState::~ZrCreateChanState() = default;

void ZrCreateChanState::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "channelID", m_channelId);
  exchangeStringField(ex, "objectType", m_objectType);
}
