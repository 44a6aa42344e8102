#pragma once
// ZrOrphanUpdater: one pass of ZrLocalVolume::updateOrphanChildren over the
// children of a collection. It is the listener of the children query: it
// keeps each child the query delivers, and once the query has returned,
// updateChildren gives every live membership of each child that points to
// the collection the new "orphan" value, stamps the child with a new change
// id and saves it in the volume operation's transaction, queueing the
// update for the open queries. The saves wait until the query is done so
// that no back end takes writes while its query cursor is open. The query
// reads what was last committed: each child is read again in the
// transaction and updated as the transaction holds it (a child a batch
// removed or changed before keeps that write; one left with nothing to
// change is not written).
//
// Thread safety: one pass on one thread, under the operation's locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"

class ZrLocalVolume;
class ZrLogger;
class ZrRecord;
class ZrVolumeOperation;

class ZrOrphanUpdater : public ZrDatabaseListener {
 public:
  // orphan: the value the memberships get (true when the collection is
  // gone).
  ZrOrphanUpdater(const ZrDsId& collection, bool orphan, ZrVolumeOperation& scope);
  ~ZrOrphanUpdater() override;

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

  // Updates and saves the children kept so far. Throws ZrVolumeException
  // "save to DB failed updating orphan status" when a save fails, "read of
  // child failed updating orphan status" when a child cannot be read again.
  void updateChildren();
  // How many children the query found (the size of the pass).
  int32_t getCount() const { return m_count; }

 private:
  void updateChild(const ZrRecord& child);

  ZrLogger* const m_log;
  const ZrDsId m_collection;
  const std::wstring m_collectionText;
  const bool m_orphan;
  ZrVolumeOperation& m_scope;
  ZrLocalVolume& m_volume;
  std::vector<std::unique_ptr<ZrRecord>> m_children;
  int32_t m_count = 0;
};
