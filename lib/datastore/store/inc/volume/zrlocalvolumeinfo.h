#pragma once
// ZrLocalVolumeInfo: the one record that describes a local volume, stored at
// the DsId manager's volume-info DsId. It carries the volume's id, the upper
// end of the block of change ids already reserved on disk and the revision
// of the volume database's schema. The local volume loads it when it opens,
// creates it for a new volume (chid_saved kInitialChidSaved, schema
// kCurrentSchema) and rewrites it whenever it reserves a block of change ids.
//
// Record: the fields of ZrDatastoreObject, then "vid" (64-bit), "chid_saved"
// (64-bit) and "schema" (unsigned 32-bit), each 0 when absent. A new object
// has all three 0 and access flags "f" 12 (read and write) instead of the
// usual 15. The next change id to hand out is kept in memory only.
//
// Thread safety: none; the owning volume serialises its use.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrLocalVolumeInfo : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kVolumeInfoAccessFlags = kReadAccessFlag | kWriteAccessFlag;
  // What a new volume writes: the schema this program uses and the change
  // id its first reserved block starts after.
  static constexpr uint32_t kCurrentSchema = 32;
  static constexpr int64_t kInitialChidSaved = 10000;

  ZrLocalVolumeInfo();
  ZrLocalVolumeInfo(const ZrLocalVolumeInfo&) = default;
  ZrLocalVolumeInfo& operator=(const ZrLocalVolumeInfo&) = default;
  ~ZrLocalVolumeInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getVolumeId() const { return m_volumeId; }
  void setVolumeId(int64_t volumeId) { m_volumeId = volumeId; }
  int64_t getChidSaved() const { return m_chidSaved; }
  void setChidSaved(int64_t chid) { m_chidSaved = chid; }
  uint32_t getSchema() const { return m_schema; }
  void setSchema(uint32_t schema) { m_schema = schema; }
  // Not stored: the next change id the volume hands out.
  int64_t getNextChangeId() const { return m_nextChangeId; }
  void setNextChangeId(int64_t chid) { m_nextChangeId = chid; }

 private:
  int64_t m_volumeId = 0;
  int64_t m_chidSaved = 0;
  uint32_t m_schema = 0;
  int64_t m_nextChangeId = 0;
};
