#pragma once
// ZrInvalidUploadRecord: the note the client leaves in the datastore when a
// version it keeps failing to upload has no stored file under its storage
// key any more, so the upload will never succeed. Saved by the file info
// validator below the logged-in user's working DsId (a save there gives it a
// new id of its own).
//
// Record: the fields of ZrDatastoreObject, then "group_dsid" (path, the file
// group), "group_key" (text, the version key) and "storage_key" (text, the
// key that could not be found), each empty by default.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrInvalidUploadRecord : public ZrDatastoreObject {
 public:
  ZrInvalidUploadRecord() = default;
  ~ZrInvalidUploadRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getGroupDsId() const { return m_groupDsId; }
  void setGroupDsId(const ZrDsId& id) { m_groupDsId = id; }
  const std::wstring& getGroupKey() const { return m_groupKey; }
  void setGroupKey(const std::wstring& key) { m_groupKey = key; }
  const std::wstring& getStorageKey() const { return m_storageKey; }
  void setStorageKey(const std::wstring& key) { m_storageKey = key; }

 private:
  ZrDsId m_groupDsId;
  std::wstring m_groupKey;
  std::wstring m_storageKey;
};
