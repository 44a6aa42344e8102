#pragma once
// ZrBucketAccess: the record that makes a bucket read-only. It lives at the
// bucket's lock DsId (the bucket's working DsId followed by "lock"); while
// its "we" (writes enabled) field is false, the server-mode local volume
// refuses every other write into the bucket. A bucket without such a record
// is writable.
//
// Record: the fields of ZrDatastoreObject, then "we" (boolean, required when
// loading). A new object has "we" true and access flags "f" 12 (read and
// write) instead of the usual 15.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrBucketAccess : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kBucketAccessFlags = kReadAccessFlag | kWriteAccessFlag;
  // The record field that holds the write flag.
  static constexpr char kWritesEnabledField[] = "we";

  ZrBucketAccess();
  ZrBucketAccess(const ZrBucketAccess&) = default;
  ZrBucketAccess& operator=(const ZrBucketAccess&) = default;
  ~ZrBucketAccess() override;

  void exchange(ZrRecordExchange& ex) override;

  bool getWritesEnabled() const { return m_writesEnabled; }
  void setWritesEnabled(bool enabled) { m_writesEnabled = enabled; }

 private:
  bool m_writesEnabled = true;
};
