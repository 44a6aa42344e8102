#pragma once
// ZrOrphanUpdateRecord: a stored request to bring the "orphan" flags of a
// collection's children up to date. A server-mode local volume stores one in
// the collection's bucket, under a unique DsId, when one pass over the
// children could not finish them all; its orphan manager works through the
// requests in the background and removes each once it is done, so work left
// when the service stops is found again at the next start.
//
// Record: the fields of ZrDatastoreObject, then "dsid_coll" (required path):
// the collection whose children still need updating.
//
// Thread safety: none; an object belongs to one thread at a time.

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrOrphanUpdateRecord : public ZrDatastoreObject {
 public:
  ZrOrphanUpdateRecord() = default;
  ZrOrphanUpdateRecord(const ZrOrphanUpdateRecord&) = default;
  ZrOrphanUpdateRecord& operator=(const ZrOrphanUpdateRecord&) = default;
  ~ZrOrphanUpdateRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getCollectionDsId() const { return m_collection; }
  void setCollectionDsId(const ZrDsId& collection) { m_collection = collection; }

 private:
  ZrDsId m_collection;
};
