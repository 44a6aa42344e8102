#include "wipe/zrdeletefilelistener.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* deleteListenerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.wiper");
  return s_log;
}

constexpr char kNameField[] = "dn";
// Version fields of a group's maps are named by their key, which starts so.
constexpr char kVersionMark = '!';

static_assert(ZrDeleteFileListener::kPurgeFlags == (ZrLocalVolume::kSaveNoNotify | ZrLocalVolume::kRemovePurge));

// The keys of the versions in the group's "global_map" (fields "!..." that
// are not marked deleted and hold a sub-record), in key order.
std::vector<std::wstring> globalVersionKeys(const ZrRecord& group) {
  std::vector<std::wstring> keys;
  const ZrRecordField map = group.lookupField(zr_filegroup::kGlobalMap);
  ZrRecord versions(ZrRecord::kUnbound);
  if (!map.isValid() || map.getType() != ZrValue::kRecord || !map.getRecord(versions)) return keys;
  for (ZrRecordFieldIterator it = versions.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& field = it.field();
    if (field.getName()[0] != kVersionMark) continue;
    if (field.getFlags() & ZrRecordField::kNotPersisted) continue;
    if (field.getType() != ZrValue::kRecord) continue;
    keys.push_back(zr::fromNarrow(field.getName()));
  }
  std::sort(keys.begin(), keys.end(), zr::Utf16Less());
  return keys;
}

// The name a log line gives the object's type: the type its record names
// (a file group loads as a plain datastore object while its class is not
// registered).
std::wstring typeNameOf(const ZrRecord& record) { return record.getObjectType().getName(); }

// The record's "p"; empty when it has none (the purge then fails, logged).
ZrDsId pathOf(const ZrRecord& record) {
  bool ok = false;
  return ZrDatastoreObject::readDsIdIfPresent(record, ok);
}

}  // namespace

ZrDeleteFileListener::ZrDeleteFileListener(ZrDatastoreSession& session)
    : ZrQueryListener(&session), m_session(session) {}

ZrDeleteFileListener::~ZrDeleteFileListener() = default;

void ZrDeleteFileListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>,
                                        bool) {
  if (object) wipe(object->getRecord(), object->getName(), object->getDsId());
}

// Everything the wipe needs is in the record: it is never loaded as an
// object, so a record that would not load is wiped all the same.
void ZrDeleteFileListener::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges>, bool) {
  if (!record) return;
  std::wstring name;
  ZrRecordAccess::getString(*record, kNameField, name);
  wipe(*record, name, pathOf(*record));
}

void ZrDeleteFileListener::handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) {
  if (object) purge(object->getRecord(), object->getDsId());
}

void ZrDeleteFileListener::handleRemove(std::unique_ptr<ZrRecord> record, bool) {
  if (record) purge(*record, pathOf(*record));
}

void ZrDeleteFileListener::handleError() { m_queryFailed.store(true, std::memory_order_release); }

void ZrDeleteFileListener::updatesComplete() { m_queryFailed.store(false, std::memory_order_release); }

void ZrDeleteFileListener::wipe(const ZrRecord& record, const std::wstring& name, const ZrDsId& path) {
  if (record.getObjectType().isA(zr_type_name::kFileGroup)) deleteLocalCopies(record, name, path);
  purge(record, path);
}

void ZrDeleteFileListener::deleteLocalCopies(const ZrRecord& record, const std::wstring& name, const ZrDsId& path) {
  for (const std::wstring& key : globalVersionKeys(record)) {
    ZrRecord version(ZrRecord::kUnbound);
    if (!ZrFileGroup::getVersionRecord(record, key, version)) continue;
    bool haveLocalCopy = false;
    if (ZrRecordAccess::getBool(version, zr_filegroup::kHaveLocalCopy, haveLocalCopy) != ZrRecordAccess::kFound ||
        !haveLocalCopy) {
      continue;
    }
    std::wstring storageKey;
    ZrRecordAccess::getString(version, zr_filegroup::kStorageKey, storageKey);
    try {
      const int32_t status = ZrStorageManager::instance()->remove(storageKey);
      if (status == ZrStorageException::kSuccess) {
        ZR_LOG(deleteListenerLog(), ZR_LOG_DEBUG2,
               L"Delete file '" << name << L"'. dsid = " << path << L", version key = " << key << L", storage key = "
                                << storageKey);
      } else if (status != ZrStorageException::kNotFound) {
        ZR_LOG_LOC(deleteListenerLog(), ZR_LOG_ERROR,
                   L"Unable to delete file '" << name << L"'. dsid = " << path << L", version key = " << key
                                              << L", storage key = " << storageKey << L", status = " << status);
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(deleteListenerLog(), ZR_LOG_ERROR,
                 L"Unable to delete file '" << name << L"'. dsid = " << path << L", version key = " << key
                                            << L", storage key = " << storageKey << L", " << e.text());
    }
  }
}

void ZrDeleteFileListener::purge(const ZrRecord& record, const ZrDsId& path) {
  const std::wstring typeName = typeNameOf(record);
  ZR_LOG(deleteListenerLog(), ZR_LOG_DEBUG2, L"Purge " << typeName << L" object " << path);
  const int32_t status = m_session.removeRecord(path, kPurgeFlags, kPurgeDeletionFlags);
  if (status != ZrVolume::OK) {
    ZR_LOG(deleteListenerLog(), ZR_LOG_DEBUG2, L"Unable to remove " << typeName << L" object " << path);
  }
}
