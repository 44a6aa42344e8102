#pragma once
// ZrChidRecord: where a volume syncer keeps the last change id it processed.
// A new record has access flags "f" 12 (not the default 15).
//
// Record: the fields of ZrDatastoreObject, then "chid_rec" (signed 64-bit,
// default 0).
//
// Thread safety: none; a record belongs to one thread at a time.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrRecord;

class ZrChidRecord : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kChidRecordAccessFlags = 12;

  ZrChidRecord();
  ~ZrChidRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getChid() const { return m_chid; }
  void setChid(int64_t chid) { m_chid = chid; }

 private:
  int64_t m_chid = 0;
};

// The "chid_rec" value of a stored record, without loading the object; 0
// when the record has no such field.
int64_t zrReadChidRecord(const ZrRecord& record);
