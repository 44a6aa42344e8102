#include "localvolume/zrbucketquota.h"

#include <cstring>
#include <utility>

#include "buf/zrdatablock.h"
#include "record/zrcontigbuf.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

ZrBucketQuota::ZrBucketQuota(const ZrDsId& path, std::unique_ptr<ZrResourceMetrics> metrics, const ZrRecord& stored,
                             const ZrDataBlock& bytes)
    : m_path(path),
      m_metrics(std::move(metrics)),
      m_stored(stored),
      m_bytes(bytes.begin(), bytes.begin() + bytes.size()) {}

ZrBucketQuota::~ZrBucketQuota() = default;

bool ZrBucketQuota::holds(const ZrDataBlock& bytes) const {
  return bytes.size() == m_bytes.size() &&
         (m_bytes.empty() || std::memcmp(bytes.begin(), m_bytes.data(), m_bytes.size()) == 0);
}

void ZrBucketQuota::addUsage(int32_t resourceType, int64_t delta) {
  ZrResourceMetrics::ResourceMap& resources = m_metrics->getResourceMap();
  const auto [entry, added] = resources.try_emplace(getResourceKey(resourceType), 0, delta, 0);
  if (!added) entry->second.setUsage(entry->second.getUsage() + delta);
}

ZrRecord ZrBucketQuota::encode() {
  // Into a copy of the stored record, which keeps the fields the object does
  // not know: writing into the object's own record again and again would
  // leave it a longer buffer to pack every time.
  ZrRecord record(m_stored);
  m_metrics->save(record);
  record.pack();
  return record;
}

void ZrBucketQuota::written(const ZrRecord& record) {
  m_stored = record;
  const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
  if (buffer) {
    m_bytes.assign(buffer->data(), buffer->data() + buffer->size());
  } else {
    m_bytes.clear();
  }
}
