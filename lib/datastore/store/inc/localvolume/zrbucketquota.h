#pragma once
// ZrBucketQuota: a bucket's quota record (ZrResourceMetrics) as the local
// volume keeps it between its writes: the record as stored, the bytes the
// database holds for it, and the decoded object whose usage the saves and
// removals change. The record is decoded once and encoded once for every
// write of it, instead of at every change of the usage.
//
// A write takes the bucket's entry from the volume for the length of its
// transaction (ZrVolumeOperation), changes the object, writes it with
// encode() and written(), and gives the entry back after its commit; a write
// that does not commit drops the entry, so that the next one decodes the
// record again. The entry stands for the stored record only while the
// database holds its bytes: holds() compares them, so that a quota record
// written in any other way (a save of the record itself, a migration, a
// store the transaction could not undo) is read and decoded afresh.
//
// Thread safety: none; an entry belongs to one write at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "dsid/zrdsid.h"
#include "record/zrrecord.h"

class ZrDataBlock;
class ZrResourceMetrics;

class ZrBucketQuota {
 public:
  // The record read at the quota path (stored), the bytes the database
  // handed out for it, and its decoded object.
  ZrBucketQuota(const ZrDsId& path, std::unique_ptr<ZrResourceMetrics> metrics, const ZrRecord& stored,
                const ZrDataBlock& bytes);
  ~ZrBucketQuota();
  ZrBucketQuota(const ZrBucketQuota&) = delete;
  ZrBucketQuota& operator=(const ZrBucketQuota&) = delete;

  // Whether the database's bytes for the quota path are the ones this entry
  // stands for.
  bool holds(const ZrDataBlock& bytes) const;

  // Adds delta (may be negative) to the usage of the resource kind; a kind
  // the record has no entry for yet gets one with quota 0.
  void addUsage(int32_t resourceType, int64_t delta);

  // Where the record is stored.
  const ZrDsId& path() const { return m_path; }
  // The record as stored: the version a write of the record replaces.
  const ZrRecord& stored() const { return m_stored; }

  // The object written into its record, packed: what a write stores.
  ZrRecord encode();
  // The database now holds record (packed, as encode made it).
  void written(const ZrRecord& record);

 private:
  const ZrDsId m_path;
  std::unique_ptr<ZrResourceMetrics> m_metrics;
  ZrRecord m_stored;
  std::vector<uint8_t> m_bytes;
};
