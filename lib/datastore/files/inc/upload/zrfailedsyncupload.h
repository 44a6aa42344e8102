#pragma once
// ZrFailedSyncUpload: the local marker the upload syncer stores when the
// service refuses an upload because access is denied. It names the refused
// object ("obj_path"); the failed-sync resolver of a shared-folder sync set
// later replaces the refused local record with the service's copy and
// removes the marker. A marker is saved at the working DsId of the refused
// object's bucket, so the local volume stores it under a fresh DsId of that
// bucket. Its access flags "f" are 12, so neither the metadata-sync test nor
// the download queries ever select it.
//
// Record: the fields of ZrDatastoreObject, then "obj_path" (path, required).
//
// Thread safety: none; a record belongs to one thread at a time.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrFailedSyncUpload : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kFailedSyncUploadAccessFlags = 12;
  // The name its factory is registered under.
  static constexpr wchar_t kTypeName[] = L"ZrFailedSyncUpload";

  ZrFailedSyncUpload();
  ~ZrFailedSyncUpload() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getObjectPath() const { return m_objectPath; }
  void setObjectPath(const ZrDsId& path) { m_objectPath = path; }

 private:
  ZrDsId m_objectPath;
};
