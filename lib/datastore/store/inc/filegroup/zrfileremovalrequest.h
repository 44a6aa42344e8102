#pragma once
// ZrFileRemovalRequest: a datastore object that asks for the deletion of a
// version's stored contents once the version is gone from its group. After
// the fields of ZrDatastoreObject it holds, all as local fields (flags 1)
// with an empty default: "frr_storage_key" (the storage key whose contents
// are to be deleted), "frr_dsid" (the id of the group the version belonged
// to) and "frr_file_info_key" (the version's key).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrFileRemovalRequest : public ZrDatastoreObject {
 public:
  ZrFileRemovalRequest() = default;
  ZrFileRemovalRequest(const ZrFileRemovalRequest&) = default;
  ZrFileRemovalRequest& operator=(const ZrFileRemovalRequest&) = default;
  ~ZrFileRemovalRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getStorageKey() const { return m_storageKey; }
  void setStorageKey(const std::wstring& key) { m_storageKey = key; }
  const ZrDsId& getGroupDsId() const { return m_groupDsId; }
  void setGroupDsId(const ZrDsId& id) { m_groupDsId = id; }
  const std::wstring& getFileInfoKey() const { return m_fileInfoKey; }
  void setFileInfoKey(const std::wstring& key) { m_fileInfoKey = key; }

 private:
  std::wstring m_storageKey;
  ZrDsId m_groupDsId;
  std::wstring m_fileInfoKey;
};
