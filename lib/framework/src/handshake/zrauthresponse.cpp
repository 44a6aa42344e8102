/*
 * Loads or saves an authentication result through one exchange(), whose field names are the
 * record's keys.
 */
#include "handshake/zrauthresponse.h"

#include "handshake/zrhandshakeexchange.h"
#include "object/zrrecordaccess.h"

ZrAuthResponse::~ZrAuthResponse() = default;

void ZrAuthResponse::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "authenticationResult", m_authenticationResult);
  exchangeSignedInt32Field(ex, "userId", m_userId);
  exchangeStringField(ex, "displayName", m_displayName);
  // Optional: a record without it loads as kNoMetadataGeneration rather than failing.
  exchangeSignedInt32FieldWithDefault(ex, "metdataGeneration", m_metadataGeneration, kNoMetadataGeneration);
}
