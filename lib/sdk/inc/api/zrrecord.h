#pragma once
// ZR::ZrRecord: a record the library hands out (folder, workspace, file group,
// contact ...), wrapping one core datastore object. Besides the object's
// identity, name and flags it keeps the host's user data: string fields of
// the object's record that are saved with it. One thread at a time.

#include <cstdint>

class ZrObject;

namespace ZR {

class ZrRecord {
 public:
  ZrRecord() = default;
  ZrRecord(const ZrRecord&) = default;
  ZrRecord& operator=(const ZrRecord&) = default;
  virtual ~ZrRecord() = default;

  // The object's datastore id; null when empty.
  virtual const wchar_t* getId() = 0;
  // Null when the value is empty; the text stays valid while the record lives.
  virtual const wchar_t* getUserData(const char* key) = 0;
  virtual void setUserData(const char* key, const wchar_t* value, bool synced) = 0;
  // Null when empty.
  virtual const wchar_t* getName() = 0;
  virtual void setName(const wchar_t* name) = 0;
  virtual bool isDeleted() = 0;
  virtual bool getFsFlag() = 0;
  virtual int64_t getTc() = 0;
  virtual ::ZrObject* getDatastoreObject() = 0;
  // 0 saved, 1 not saved.
  virtual int commit() = 0;
};

}  // namespace ZR
