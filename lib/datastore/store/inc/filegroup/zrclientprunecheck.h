#pragma once
// ZrClientPruneCheck: the prune decision of a client replica. A version is
// pruned unless it is the group's head, is missing, is exempt for now
// ("temp_do_not_prune"), has its contents on this computer, is marked for
// download, or is the newest version the server holds. Nothing is pruned
// while the group has no "last_key". Each kept version logs why at debug3
// ("datastore.file.group.pruning").
//
// Thread safety: none; a check serves one pruning pass over one group.

#include <string>

#include "filegroup/zrprunecheck.h"

class ZrRecord;

class ZrClientPruneCheck : public ZrPruneCheck {
 public:
  bool shouldPrune(const ZrRecord& group, const std::wstring& key) override;

 private:
  std::wstring m_lastKey;
};
