#pragma once
// ZrFileKeySource: where a file group gets the volume id and counter of a
// new version key (ZrFileGroup::updateFile). The process's source is the
// file key manager, which stands above the sessions and is installed by the
// start-up table; tests install sources of their own. Without an installed
// source no key can be made and updateFile fails.
//
// Thread safety: install and installed may be called from any thread; the
// source must stay alive while it is installed, and its generateKeyArgs
// may be called from any thread.

#include <cstdint>

class ZrDsId;

class ZrFileKeySource {
 public:
  virtual ~ZrFileKeySource();

  // The next volume id and counter for a version of the group at the id;
  // false (both outs 0) when none can be made.
  virtual bool generateKeyArgs(const ZrDsId& group, uint32_t& volumeId, uint64_t& counter) = 0;

  // Makes source the process's source (not owned); null uninstalls.
  static void install(ZrFileKeySource* source);
  // The installed source, or null.
  static ZrFileKeySource* installed();
};
