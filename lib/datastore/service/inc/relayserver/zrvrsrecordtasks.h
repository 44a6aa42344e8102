#pragma once
// The relay tasks of the record requests, one per request type:
//
//   ZrVRSGetObjTask               "GetObject"           getRecordAsync
//   ZrVRSaveObjTask               "SaveObject"          saveRecordAsync (size limit first)
//   ZrVRSRmvObjTask               "RemoveObject"        removeRecordAsync
//   ZrVRSIncrCounterTask          "IncrCounter"         incrCounterAsync
//   ZrVRSIncrCounterIfEqualTask   "IncrCounterIfEqual"  incrCounterIfEqualAsync
//   ZrVRSBucketChidTask           "BucketChid"          getBucketChangeIdAsync
//
// Each runs on ZrVolumeServerThreadPool with the bucket of the request's
// path (the "bucket" field for "BucketChid"). When it runs and its channel
// still exists, it opens a session for the request
// (ZrVolumeRelayServer::openRequestSession), starts the session operation
// with a ZrDsRelayListener that answers the peer, and reports itself
// finished (also when the channel was gone). A read or a save whose path a
// local volume of this process serves is done on the task's own thread and
// answered from there (the same answer, without handing the result to the
// answer group first: a local volume answers at once anyway).
//
// A save whose record, packed, is larger than the volume manager's maximum
// record size (equal is allowed) never reaches the datastore: it is logged
// and answered with status 3 and no record.
//
// Thread safety: built on the channel's input thread, run on a pool thread.

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "relayserver/zrvolumerelaytask.h"

class ZrCounterMsg;
class ZrDatastoreSession;
class ZrDsRelayListener;
class ZrIncrCounterIfEqualMsg;
class ZrRecord;
class ZrVolumeRelayServer;

// The frame every record task shares (see above).
class ZrVRSRecordTask : public ZrVolumeRelayTask {
 public:
  ~ZrVRSRecordTask() override;

  void execute() final;

  int32_t getMessageId() const { return m_msgId; }

 protected:
  ZrVRSRecordTask(ZrVolumeRelayServer& server, int32_t msgId, int32_t bucket, const wchar_t* answerType,
                  ZrAuthToken token);

  // Starts the operation on the listener's session; false when it answered
  // the listener itself (the size limit).
  virtual bool start(ZrDsRelayListener& listener) = 0;
  // Does the operation on this thread and answers it (a guard is held);
  // false when it is to go through a listener. Default: false.
  virtual bool answerHere(ZrDatastoreSession& session);
  // Whether a local volume of this process serves the path.
  static bool servedLocally(const ZrDsId& path);
  // Sends a ZrDatastoreMsg answer with the record (null for none).
  void answerRecord(std::unique_ptr<ZrRecord> record, int32_t status);

  ZrVolumeRelayServer& m_server;
  const int32_t m_msgId;
  const wchar_t* const m_answerType;
  const ZrAuthToken m_token;
};

class ZrVRSGetObjTask : public ZrVRSRecordTask {
 public:
  ZrVRSGetObjTask(ZrVolumeRelayServer& server, int32_t msgId, const ZrDsId& path, const ZrAuthToken& token);
  ~ZrVRSGetObjTask() override;

 private:
  bool start(ZrDsRelayListener& listener) override;
  bool answerHere(ZrDatastoreSession& session) override;
  const ZrDsId m_path;
};

class ZrVRSaveObjTask : public ZrVRSRecordTask {
 public:
  ZrVRSaveObjTask(ZrVolumeRelayServer& server, int32_t msgId, std::unique_ptr<ZrRecord> record,
                  const ZrAuthToken& token, uint32_t flags);
  ~ZrVRSaveObjTask() override;

 private:
  bool start(ZrDsRelayListener& listener) override;
  bool answerHere(ZrDatastoreSession& session) override;
  // The size limit: false (logged) when the record is too large.
  bool withinSizeLimit() const;
  std::unique_ptr<ZrRecord> m_record;
  const uint32_t m_flags;
};

class ZrVRSRmvObjTask : public ZrVRSRecordTask {
 public:
  ZrVRSRmvObjTask(ZrVolumeRelayServer& server, int32_t msgId, const ZrDsId& path, const ZrAuthToken& token,
                  uint32_t flags, uint32_t deletionFlags);
  ~ZrVRSRmvObjTask() override;

 private:
  bool start(ZrDsRelayListener& listener) override;
  const ZrDsId m_path;
  const uint32_t m_flags;
  const uint32_t m_deletionFlags;
};

class ZrVRSIncrCounterTask : public ZrVRSRecordTask {
 public:
  ZrVRSIncrCounterTask(ZrVolumeRelayServer& server, int32_t msgId, std::unique_ptr<ZrCounterMsg> request);
  ~ZrVRSIncrCounterTask() override;

 private:
  bool start(ZrDsRelayListener& listener) override;
  std::unique_ptr<ZrCounterMsg> m_request;
};

class ZrVRSIncrCounterIfEqualTask : public ZrVRSRecordTask {
 public:
  ZrVRSIncrCounterIfEqualTask(ZrVolumeRelayServer& server, int32_t msgId,
                              std::unique_ptr<ZrIncrCounterIfEqualMsg> request);
  ~ZrVRSIncrCounterIfEqualTask() override;

 private:
  bool start(ZrDsRelayListener& listener) override;
  std::unique_ptr<ZrIncrCounterIfEqualMsg> m_request;
};

class ZrVRSBucketChidTask : public ZrVRSRecordTask {
 public:
  ZrVRSBucketChidTask(ZrVolumeRelayServer& server, int32_t msgId, uint32_t bucket, const ZrAuthToken& token);
  ~ZrVRSBucketChidTask() override;

 private:
  bool start(ZrDsRelayListener& listener) override;
  const uint32_t m_bucket;
};
