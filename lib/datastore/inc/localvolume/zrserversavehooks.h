#pragma once
// ZrServerSaveHooks: the parts of a local volume's server saves that other
// subsystems provide (ZrLocalVolume::setServerSaveHooks).
//
// Thread safety: set before the volume opens, on one thread; the hooks are
// then called from the threads of the saves, under the save's locks.

#include <functional>
#include <memory>
#include <string>

class ZrAuthToken;
class ZrLocalVolume;
class ZrRecord;

// Parts of a server save that other subsystems provide; without them a
// server save leaves a file group's branches as the merge left them.
struct ZrServerSaveHooks {
  // Resolves divergent version branches of working (stored: the group as
  // stored); true with a follow-up record and its key.
  std::function<bool(ZrRecord& working, const ZrRecord& stored, std::unique_ptr<ZrRecord>& followUp, std::wstring& key)>
      resolveFileGroupConflicts;
  // Runs later on the server task group for each follow-up.
  std::function<void(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& followUp,
                     const std::wstring& key)>
      saveFileGroupFollowUp;
};
