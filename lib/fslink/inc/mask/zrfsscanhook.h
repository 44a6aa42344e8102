#pragma once
// ZrFsScanHook: what an exclusion trie (ZrFsExclusionTrie) calls on the
// other parts of its watched volume when a folder becomes excluded or
// stops being excluded:
//   - cancelScan, on the sync engine's scanner: no scan runs or starts at or
//     below the folder any more;
//   - addTempFilter, on the volume's event consolidator: events already on
//     their way for the folder are held back for a while;
//   - handleFsEvent, on the watcher's routing into the sync engine: an add
//     of a folder that is no longer excluded, so the engine takes its content
//     in. The event is not handed over; the callee reads it;
//   - exclusionMoved, on the roots manager: an excluded folder was moved on
//     disk and stays excluded at its new place, which its root's stored list
//     of excluded folders has to take in.
//
// The trie calls cancelScan and addTempFilter while it holds its own lock
// (the lock order is: exclusion trie, then scanner or consolidator; neither
// of them calls into the trie while holding its own lock). handleFsEvent and
// exclusionMoved are called after the trie's lock is released, on the
// thread that changed the exclusions.

class ZrFsEvent;
class ZrFsFilePath;

class ZrFsScanHook {
 public:
  virtual ~ZrFsScanHook() = default;

  virtual void cancelScan(const ZrFsFilePath& path) = 0;
  virtual void addTempFilter(const ZrFsFilePath& path) = 0;
  virtual void handleFsEvent(const ZrFsEvent& event) = 0;
  virtual void exclusionMoved(const ZrFsFilePath& from, const ZrFsFilePath& to) = 0;
};
