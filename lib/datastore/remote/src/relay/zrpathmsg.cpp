#include "relay/zrpathmsg.h"

#include "object/zrrecordaccess.h"
#include "relay/zrrelayexchange.h"

ZrPathMsg::ZrPathMsg(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags, uint32_t deletionFlags,
                     uint32_t volumeId)
    : m_path(path), m_token(token), m_flags(flags), m_deletionFlags(deletionFlags), m_volumeId(volumeId) {}

ZrPathMsg::~ZrPathMsg() = default;

void ZrPathMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "path", m_path);
  zr_relay::exchangeAuthTokenField(ex, "authtok", m_token);
  exchangeInt32Field(ex, "flags", m_flags);
  exchangeInt32FieldWithDefault(ex, "deletion_flags", m_deletionFlags, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt32FieldWithDefault(ex, "vid", m_volumeId, 0, ZrRecordAccess::kKeepFlags);
}
