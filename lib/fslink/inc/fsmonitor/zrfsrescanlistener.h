#pragma once
// ZrFsRescanListener: how a directory monitor asks for a rescan when it can
// no longer tell the changes one by one. The monitor never drops changes
// silently: each loss ends in one of these calls, after the events read
// before the loss were handed on.
//
// Thread safety: called on the monitor's reader (its serial task group) or
// from start.

#include <string>

enum class ZrFsRescanReason {
  // The kernel's queue overflowed (IN_Q_OVERFLOW).
  kQueueOverflow,
  // The monitor's block buffer was full and changes were dropped.
  kBufferFull,
  // The watch limit was reached: part of the tree is unwatched, so the root
  // needs periodic rescans from now on.
  kWatchLimit,
  // The watched root itself was removed or moved.
  kRootGone,
};

class ZrFsRescanListener {
 public:
  virtual ~ZrFsRescanListener() = default;
  // root: the monitor's root as given to start.
  virtual void requestRescan(const std::wstring& root, ZrFsRescanReason reason) = 0;
};
