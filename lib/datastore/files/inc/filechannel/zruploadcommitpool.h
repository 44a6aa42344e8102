#pragma once
// ZrUploadCommitPool: the threads on which the service end's upload
// receivers commit the versions they have received: the hash check, the
// sync of the file, its rename into place and the sync of its folder, and
// then the hand-over of the outcome to the channel's task group. The
// connection's input thread only writes the bytes, so the commits of
// different versions overlap: the file syncs run side by side and the
// folder syncs are shared (ZrDurableFolders). One pool serves every channel
// of the process; the commits of one channel run in no particular order,
// each version's outcome still following its own commit.
//
// Thread safety: any thread. The pool is created and started on first use
// and never destroyed (commits may be posted while the process exits).

#include <functional>

class ZrTaskGroup;

class ZrUploadCommitPool {
 public:
  // Enough commits in flight that a sync of the disk covers many of them.
  static constexpr int kThreads = 8;
  static constexpr wchar_t kName[] = L"ZrUploadCommitPool";

  // Runs commit on a thread of the pool. A commit the pool never runs (it
  // was stopped) is destroyed unrun: what it holds must give itself up.
  static void post(std::function<void()> commit);

 private:
  static ZrTaskGroup& group();
};
