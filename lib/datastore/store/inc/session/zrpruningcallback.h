#pragma once
// ZrPruningCallback: prunes the obsolete versions of a file group when a
// volume saves it. Registered as a post-conflict-resolution callback of the
// ZrFileGroup type, it reads the volume's pruned-versions record from the
// saved group (empty when missing), asks a new check of its factory version
// by version (pruneObsoleteVersions) and, when something was pruned, writes
// the record back: a client's "client_pruned_versions" as a local field
// (flags 1), a server's "pruned_versions" with its flags unchanged. A server
// also schedules the deletion of the pruned contents on the volume's task
// group and keeps the group's "prune_history".
//
// Thread safety: immutable after construction apart from the factory, which
// each save asks for a new check; called on the thread of the save, under
// the save's locks.

#include <memory>

#include "filegroup/zrprunecheckfactory.h"
#include "filegroup/zrprunedversionslist.h"
#include "localvolume/zrpostconflictresolutioncallback.h"

class ZrPruningCallback : public ZrPostConflictResolutionCallback {
 public:
  ZrPruningCallback(std::unique_ptr<ZrPruneCheckFactory> factory, ZrPrunedVersionsList prunedList, bool deleteFiles,
                    bool keepPruneHistory);

  // True when a version was pruned. A pass that throws (a pruned key that
  // does not parse, a cycle in the chain) passes its throw on to the save
  // on a server volume; on a client it is logged and prunes nothing, and
  // the save goes on with the group as it came.
  bool afterResolution(ZrRecord& record, ZrLocalVolume& volume, const ZrAuthToken& token, ZrTaskGroup* group,
                       bool isNew) override;

 private:
  const std::unique_ptr<ZrPruneCheckFactory> m_factory;
  const ZrPrunedVersionsList m_prunedList;
  const bool m_deleteFiles;
  const bool m_keepPruneHistory;
};
