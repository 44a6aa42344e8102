/*
 * Describes one capability by key, name and version, and exchanges it with a record in either
 * direction.
 */
#include "handshake/zrcapability.h"

#include <utility>

#include "handshake/zrhandshakeexchange.h"
#include "object/zrrecordaccess.h"

ZrCapability::ZrCapability(std::wstring key, std::wstring name, const ZrVersion& version)
    : m_key(std::move(key)), m_name(std::move(name)), m_version(version) {}

ZrCapability::~ZrCapability() = default;

void ZrCapability::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "key", m_key);
  exchangeStringField(ex, "name", m_name);
  // The version is a nested record and required: loading fails when it is missing or malformed.
  exchangeSubRecordField(ex, "version", m_version);
  exchangeUInt8Field(ex, "update_status", m_updateStatus);
  exchangeStringFieldWithDefault(ex, "host_info", m_hostInfo, ZrRecordAccess::kKeepFlags);
}
