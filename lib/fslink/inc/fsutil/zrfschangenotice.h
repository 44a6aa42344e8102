#pragma once
// ZrFsChangeNotice: how the engine's file utilities tell change detection
// about a change they are about to make to the disk themselves (an
// attribute change), so that its event is not taken for the user's edit,
// and take the announcement back afterwards. The engine implements it over
// the watcher's expected events (watch/zrfsexpectedevents.h); tests give
// their own.
//
// Thread safety: called on the thread of the file utility (the "fs" pool);
// the implementation guards its own state.

class ZrFsFilePath;

class ZrFsChangeNotice {
 public:
  virtual ~ZrFsChangeNotice() = default;

  // An edit of path is about to be made.
  virtual void expectEdit(const ZrFsFilePath& path) = 0;
  // Withdraws the most recent announcement made for path.
  virtual void withdrawLastExpected(const ZrFsFilePath& path) = 0;
};
