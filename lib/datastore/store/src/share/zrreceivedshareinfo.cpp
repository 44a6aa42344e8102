#include "share/zrreceivedshareinfo.h"

#include "crypto/zrhash.h"
#include "dsid/zrdsidmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "text/zrunicode.h"

ZrReceivedShareInfo::~ZrReceivedShareInfo() = default;

void ZrReceivedShareInfo::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt64Field(ex, "recv_time", m_recvTime);
  exchangeBoolField(ex, "unread", m_unread);
  exchangeBoolField(ex, "notified", m_notified);
  exchangeBoolField(ex, "hidden", m_hidden);
  exchangeBoolFieldWithDefault(ex, "modified", m_modified, false, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, "noti", m_noti, false, ZrRecordAccess::kKeepFlags);

  // "syncStatus": local to this client, -1 when absent.
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    if (ZrRecordAccess::getSignedInt32(record, "syncStatus", m_syncStatus) != ZrRecordAccess::kFound) {
      m_syncStatus = kSyncStatusDefault;
    }
  } else if (record.lookupField("syncStatus").isValid() || m_syncStatus != kSyncStatusDefault) {
    ZrRecordAccess::setSignedInt32(record, "syncStatus", m_syncStatus, ZrRecordField::kLocal);
  }

  // "permset": a set that cannot be loaded is the empty set.
  if (ex.isLoading()) {
    ZrPermissionsSet loaded;
    const ZrRecordField field = record.lookupField("permset");
    bool ok = false;
    if (field.isValid()) {
      try {
        ok = ZrRecordAccess::loadObject(field, loaded);
      } catch (const ZrException&) {
        ok = false;
      }
    }
    m_permset = ok ? loaded : ZrPermissionsSet();
  } else if (record.lookupField("permset").isValid() || !m_permset.equals(ZrPermissionsSet())) {
    ZrRecordField field = record.getField("permset");
    ZrRecordAccess::saveObject(field, m_permset, ZrRecordAccess::kKeepFlags);
  }

  exchangeStringFieldWithDefault(ex, "local_share_hash", m_localShareHash, ZrRecordAccess::kKeepFlags);
}

bool ZrReceivedShareInfo::isDefaultPerms() const {
  const ZrDsId& id = getDsId();
  return id.isValid() && id.getUniquePart().find(L"default_perms") != std::wstring::npos;
}

std::wstring ZrReceivedShareInfo::describeShare() const {
  std::wstring text;
  if (m_hidden) text += L"hidden;";
  if (m_unread) text += L"unread;";
  if (m_notified) text += L"notified;";
  text += L"time received=" + std::to_wstring(m_recvTime) + L";";
  text += L"permissions=";
  std::wstring key;
  uint32_t value = 0;
  for (ZrPermissionsSet::EntryIterator it = m_permset.entries(); it.next(key, value);) {
    text += key + L"," + std::to_wstring(value) + L",";
  }
  text += L";colperms=" + std::to_wstring(m_permset.getCollectionPermissions()) + L";";
  return text;
}

std::wstring ZrReceivedShareInfo::computeShareHash() const {
  const std::wstring description = describeShare();
  // The whole UTF-8 form is digested: a count of characters would leave the
  // end of a description with non-ASCII keys out of the hash, so a change
  // there would go unnoticed. For ASCII text the two are the same.
  uint8_t digest[16];
  if (!ZrHash::instance()->digestText(ZrHash::kMd5, description, zr::utf8EncodedLength(description), digest)) {
    return std::wstring();
  }
  return ZrHash::toHex(digest, sizeof digest);
}

ZrDsId getReceivedShareInfoDsId(int32_t userId, const std::wstring& name, int32_t number,
                                const std::wstring& secondName) {
  ZrDsId id;
  ZrDsIdManager::instance()->getRecvShareInfoDsId(id, userId, name, number, secondName);
  return id;
}
