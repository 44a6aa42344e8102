#pragma once
// ZrFsEventListener: how one stage of change detection hands a file-system
// event to the next (the monitor's reader to its volume, the volume to its
// consolidator). The listener takes ownership of the event: it deletes it
// or passes it on.
//
// Thread safety: each implementation says on which threads it is called.

class ZrFsEvent;

class ZrFsEventListener {
 public:
  virtual ~ZrFsEventListener() = default;
  virtual void handleFsEvent(ZrFsEvent* event) = 0;
};
