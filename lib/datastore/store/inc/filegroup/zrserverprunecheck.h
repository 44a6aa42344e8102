#pragma once
// ZrServerPruneCheck: the prune decision of a server volume. Never pruned:
// the group's head and up to five earlier versions of its chain that are on
// the server or came from another group ("source_dsid"), a missing version,
// a version made immune ("immune_from_pruning"), one still needed for
// replication (a copy not yet made while the version is on the server), and
// the newest version of its volume when conflict resolution cut it off
// ("!branch"). Nothing is pruned while the group has no "last_key". Each
// kept version logs why at debug3 ("datastore.file.group.pruning").
//
// Thread safety: none; a check serves one pruning pass over one group.

#include <set>
#include <string>

#include "filegroup/zrprunecheck.h"

class ZrRecord;

class ZrServerPruneCheck : public ZrPruneCheck {
 public:
  // How many earlier versions of the head's chain are kept at most.
  static constexpr int kPreservedAncestors = 5;

  bool shouldPrune(const ZrRecord& group, const std::wstring& key) override;

 private:
  // The head and the versions of its chain kept by a server.
  void buildPreservedSet(const ZrRecord& group);

  std::wstring m_lastKey;
  std::set<std::wstring> m_preserved;
};
