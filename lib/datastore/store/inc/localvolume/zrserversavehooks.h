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

// Parts of a server save that other subsystems provide.
struct ZrServerSaveHooks {
  // Saves the conflict copy (followUp) that conflict resolution made of a
  // file group's competing version key; runs later on the server task
  // group. Without it the competing version stays only in its group, cut
  // off from the head's chain.
  std::function<void(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& followUp,
                     const std::wstring& key)>
      saveFileGroupFollowUp;
};
