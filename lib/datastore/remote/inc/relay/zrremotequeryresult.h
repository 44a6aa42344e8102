#pragma once
// ZrRemoteQueryResult: one notification of a query that the relay server
// runs for its peer ("QueryResult"), or the answer to a result count
// ("QueryResultCount"). The type names the query notification the receiver
// performs; a receiver ignores types it does not know.
//
// Record, in exchange order: "DsObjRec" (the record of types 1, 2 and 9;
// required but may be null; written as a binary value, flags 0x20), "type"
// (signed 32-bit, required), "moreComing" (boolean, required), "changes" (a
// ZrRecordChanges of types 1 and 9; required but may be null, a record of
// another type fails the load with status 1), "path" (path of type 4,
// required), "chid" (signed 64-bit, required), "status" (unsigned 32-bit,
// default 0) and "res_count" (unsigned 32-bit, default kNoCount). A new
// object has type 0, moreComing false, no record or changes, an empty path,
// chid 0, status 0 and no count.
//
// The result owns its record and changes.
//
// Thread safety: none; a result belongs to one thread at a time.

#include <cstdint>
#include <memory>

#include "object/zrobject.h"
#include "util/zrpath.h"

class ZrRecord;
class ZrRecordChanges;

class ZrRemoteQueryResult : public ZrObject {
 public:
  // Notification types.
  static constexpr int32_t kUpdate = 1;           // handleUpdate: DsObjRec, changes, chid, moreComing
  static constexpr int32_t kRemove = 2;           // handleRemove: DsObjRec, chid, moreComing
  static constexpr int32_t kUpdatesComplete = 3;  // updatesComplete
  static constexpr int32_t kAccessRevoked = 4;    // handleAccessRevoked: path, chid, moreComing
  static constexpr int32_t kAclUpdate = 5;        // handleAclUpdate
  static constexpr int32_t kReopening = 6;        // notifyReopening
  static constexpr int32_t kError = 7;            // notifyError
  static constexpr int32_t kResultCount = 8;      // the answer of a count: status, res_count
  static constexpr int32_t kFailTestSpec = 9;     // notifyFailTestSpec: DsObjRec, changes
  // res_count without a count (all 32 bits set).
  static constexpr uint32_t kNoCount = 0xFFFFFFFFu;
  // The field of the carried record that gives its change id.
  static constexpr char kChangeIdField[] = "ch";

  ZrRemoteQueryResult();
  // Types 1, 2 and 9: takes the record and changes (either may be null);
  // chid is the record's change id (its field "ch"), 0 without one.
  ZrRemoteQueryResult(int32_t type, std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                      bool moreComing);
  // Types 3, 5, 6 and 7, and 8 before its status and count are set.
  explicit ZrRemoteQueryResult(int32_t type);
  // Type 4: access to the path was revoked at the change id.
  ZrRemoteQueryResult(const ZrPath& path, int64_t changeId, bool moreComing);
  ZrRemoteQueryResult(const ZrRemoteQueryResult&) = delete;
  ZrRemoteQueryResult& operator=(const ZrRemoteQueryResult&) = delete;
  ~ZrRemoteQueryResult() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getType() const { return m_type; }
  bool isMoreComing() const { return m_moreComing; }
  // The record, or null; the result keeps it.
  const ZrRecord* getRecord() const { return m_record.get(); }
  std::unique_ptr<ZrRecord> releaseRecord();
  // The changed fields, or null; the result keeps them.
  const ZrRecordChanges* getChanges() const { return m_changes.get(); }
  std::unique_ptr<ZrRecordChanges> releaseChanges();
  const ZrPath& getPath() const { return m_path; }
  int64_t getChangeId() const { return m_changeId; }
  // The count's volume status and the count (-1 without one), type 8.
  int32_t getStatus() const { return static_cast<int32_t>(m_status); }
  void setStatus(int32_t status) { m_status = static_cast<uint32_t>(status); }
  int32_t getResultCount() const { return static_cast<int32_t>(m_resultCount); }
  void setResultCount(int32_t count) { m_resultCount = static_cast<uint32_t>(count); }

 private:
  std::unique_ptr<ZrRecord> m_record;
  int32_t m_type = 0;
  bool m_moreComing = false;
  std::unique_ptr<ZrRecordChanges> m_changes;
  ZrPath m_path;
  int64_t m_changeId = 0;
  uint32_t m_status = 0;
  uint32_t m_resultCount = kNoCount;
};
