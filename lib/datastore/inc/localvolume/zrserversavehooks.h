#pragma once
// ZrServerSaveHooks: the parts of a local volume's server saves that other
// subsystems provide (ZrLocalVolume::setServerSaveHooks).
//
// Thread safety: set before the volume opens, on one thread; the hooks are
// then called from the threads of the saves, under the save's locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ZrAuthToken;
class ZrDsId;
class ZrLocalVolume;
class ZrRecord;
class ZrTxn;
class ZrVolumeOperation;

// Parts of a server save that other subsystems provide; without them a
// server save finds no orphans and leaves a file group's branches as the
// merge left them.
struct ZrServerSaveHooks {
  // Marks orphaned memberships of a new record (all of them), or of an
  // updated one (those listed by key): OK or ERROR.
  std::function<int32_t(const ZrDsId& path, ZrRecord& record, ZrTxn* txn)> checkOrphansOfAllMemberships;
  std::function<int32_t(const ZrDsId& path, const std::vector<std::wstring>& addedKeys, ZrRecord& record, ZrTxn* txn)>
      checkOrphansOfAddedMemberships;
  // Flips the orphan marks of the children of a collection that was
  // just created: OK or a failure.
  std::function<int32_t(const ZrDsId& path, bool parentAlive, ZrVolumeOperation& scope)> updateOrphanChildren;
  // Resolves divergent version branches of working (stored: the group as
  // stored); true with a follow-up record and its key.
  std::function<bool(ZrRecord& working, const ZrRecord& stored, std::unique_ptr<ZrRecord>& followUp, std::wstring& key)>
      resolveFileGroupConflicts;
  // Runs later on the server task group for each follow-up.
  std::function<void(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& followUp,
                     const std::wstring& key)>
      saveFileGroupFollowUp;
};
