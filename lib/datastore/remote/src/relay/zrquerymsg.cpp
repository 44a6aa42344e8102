#include "relay/zrquerymsg.h"

#include <utility>

#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "relay/zrrelayexchange.h"

ZrQueryMsg::ZrQueryMsg() = default;

ZrQueryMsg::ZrQueryMsg(std::unique_ptr<ZrQuery> query, const ZrAuthToken& token, uint32_t volumeId)
    : m_query(std::move(query)), m_token(token), m_volumeId(volumeId) {}

ZrQueryMsg::~ZrQueryMsg() = default;

void ZrQueryMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeObjectField(ex, "query", m_query);
  zr_relay::exchangeAuthTokenField(ex, "authtok", m_token);
  exchangeInt32FieldWithDefault(ex, "vid", m_volumeId, 0, ZrRecordAccess::kKeepFlags);
}

std::unique_ptr<ZrQuery> ZrQueryMsg::releaseQuery() { return std::move(m_query); }
