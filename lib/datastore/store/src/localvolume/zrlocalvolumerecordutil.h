#pragma once
// What the local volume's source files share about the records they read
// and write: the record types the volume treats apart, the fields it reads
// itself, small readers of a record's path, change id and flags, the path of
// a bucket's quota and lock records and the volume status of a database write. Only the files of this folder include
// it.
//
// Thread safety: the functions read only the record they are given.

#include <cstdint>

#include "db/zrdatabasestatus.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "response/zrvolumestatus.h"

class ZrRecord;

namespace zrlocalvolume {

// The types the volume treats apart; a record is one when its type isA it.
inline constexpr wchar_t kAclType[] = L"ZrAcl";
inline constexpr wchar_t kBucketAccessType[] = L"ZrBucketAccess";
inline constexpr wchar_t kCollectionType[] = L"ZrCollection";
inline constexpr wchar_t kFileGroupType[] = L"ZrFileGroup";
inline constexpr wchar_t kDiffSyncRequestType[] = L"ZrDiffSyncRequest";

// Fields of every datastore record: its path, the deletion mark and whether
// the record is in sync with the service.
inline constexpr char kPathField[] = "p";
inline constexpr char kDeletedField[] = "d";
inline constexpr char kInSyncField[] = "fs";

// The record's path; empty when it has none.
inline ZrDsId pathOf(const ZrRecord& record) {
  bool found = false;
  return ZrDatastoreObject::readDsIdIfPresent(record, found);
}

// The record's change id; 0 when it has none.
inline int64_t changeIdOf(const ZrRecord& record) {
  bool found = false;
  return ZrDatastoreObject::readChangeId(record, found);
}

// The boolean field; fallback when it is missing or holds no boolean.
inline bool readBool(const ZrRecord& record, const char* name, bool fallback) {
  bool value = fallback;
  if (ZrRecordAccess::getBool(record, name, value) != ZrRecordAccess::kFound) return fallback;
  return value;
}

// Whether the record is a tombstone; a record without the mark is live.
inline bool isDeleted(const ZrRecord& record) { return readBool(record, kDeletedField, false); }

// The path of the bucket's quota record.
inline ZrDsId quotaPathOf(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, bucket);
  return path;
}

// The path of the bucket's lock record (ZrBucketAccess).
inline ZrDsId lockPathOf(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getLockDsId(path, bucket);
  return path;
}

// The volume status of a database write: OK, QUERY_DISALLOWED for a request
// the database refuses as such, else ERROR.
[[nodiscard]] inline int32_t writeStatusOf(ZrDatabaseStatus status) {
  if (status == DBS_SUCCESS) return ZrVolumeStatus::OK;
  return status == DBS_INVALID_REQUEST ? ZrVolumeStatus::QUERY_DISALLOWED : ZrVolumeStatus::ERROR;
}

}  // namespace zrlocalvolume
