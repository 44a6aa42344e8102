#pragma once
// ZrPruneCheck: the base of the decisions that version pruning asks, version
// by version, whether an old version of a file may be dropped. It summarises
// a file-group record once per check: the most recent version the server is
// known to hold, and the highest version counter present for each volume.
// The client check keeps a version while no newer one is on the server; the
// server check keeps each volume's latest version when it is also a branch.
//
// A ZrPruneCheckFactory makes a new check for each pruning pass.
//
// The record is read as stored: "last_key" names the newest version, and
// "global_map" holds one sub-record per version, named by its key, with
// "present_on_server", "local_previous_key" and "previous_key". Missing or
// malformed parts are skipped, never thrown. The checks log to
// "datastore.file.group.pruning".
//
// Thread safety: none; a check serves one pruning pass over one group on one
// thread.

#include <cstdint>
#include <map>
#include <string>

class ZrRecord;

class ZrPruneCheck {
 public:
  ZrPruneCheck() = default;
  virtual ~ZrPruneCheck() = default;
  ZrPruneCheck(const ZrPruneCheck&) = delete;
  ZrPruneCheck& operator=(const ZrPruneCheck&) = delete;

  // Asked once per version of the group by the pruning pass: true to prune
  // the version kept under key. A check may keep what it learns of the group
  // between the questions of one pass.
  virtual bool shouldPrune(const ZrRecord& group, const std::wstring& key) = 0;

  // Follows the chain from "last_key" through each version's previous key
  // ("local_previous_key" when set, else "previous_key") to the first version
  // present on the server, and keeps its key (empty when there is none). A
  // chain that comes back to a version already visited ends there.
  void findMostRecentServerKey(const ZrRecord& group);
  // Keeps the highest counter per volume among the version keys of
  // "global_map"; entries that are not sub-records or whose names do not
  // parse as version keys are ignored.
  void collectLatestPerVolume(const ZrRecord& group);
  // Whether the key is a version key with the highest counter of its volume.
  bool isLatestOfItsVolume(const std::wstring& key) const;

  const std::wstring& getMostRecentServerKey() const { return m_mostRecentServerKey; }
  const std::map<uint32_t, uint64_t>& getLatestPerVolume() const { return m_latestPerVolume; }

 protected:
  // Whether the check has summarised its group; set by the subclass once its
  // first question found everything it needs.
  bool m_prepared = false;

 private:
  std::wstring m_mostRecentServerKey;
  // Volume id to the highest version counter seen for it.
  std::map<uint32_t, uint64_t> m_latestPerVolume;
};
