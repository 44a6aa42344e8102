#pragma once
// ZrUploadResultListener: waits for the service's answer to one
// asynchronous save or removal of the upload syncer. It delivers on the
// syncer's task group; on its answer it hands the status to the syncer,
// leaves the syncer's set of requests in flight and deletes itself when it
// was still in that set (otherwise whoever took it out deletes it).
//
// Thread safety: created by the syncer with its lock held; the callbacks run
// on the syncer's task group. Destroy it from a thread that does not run its
// callbacks (the syncer's stop does), or from its own callback as above.

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "response/zrdatastoreresponselistener.h"

class ZrRecord;
class ZrTaskGroup;
class ZrUploadSyncer;

class ZrUploadResultListener : public ZrDatastoreResponseListener {
 public:
  ZrUploadResultListener(ZrUploadSyncer* syncer, ZrTaskGroup* group, const ZrDsId& dsId, int64_t changeId);
  ~ZrUploadResultListener() override;

  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;

  const ZrDsId& getDsId() const { return m_dsId; }
  int64_t getChangeId() const { return m_changeId; }

 private:
  void complete(bool deletion, int32_t status);

  ZrUploadSyncer* const m_syncer;
  const ZrDsId m_dsId;
  const int64_t m_changeId;
};
