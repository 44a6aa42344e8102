#pragma once
// Expected-event registration: the code that is about to change the disk
// on the sync engine's behalf (the file releaser, the cloud mover, the
// wiper, the cache cleaner, the engine's handlers of remote changes)
// announces the change to the event filter of the volume that holds the
// path, so that the event it causes does not come back as a local change,
// and withdraws the announcement when the change fails.
//
// Each announcement returns a ZrFsExpectation naming exactly the entries it
// made; the withdrawal removes those entries and no other, whatever was
// announced meanwhile by other threads. A path on no watched volume is
// announced nowhere (the expectation is empty). An expectation that
// outlives its volume withdraws nothing.
//
// Thread safety: any thread.

#include <cstdint>
#include <memory>

class ZrFsEventFilter;
class ZrFsFilePath;
class ZrFsWatcher;

// The entries one announcement made: one, or two for a move (the old
// path's on its volume, the new path's on its volume).
struct ZrFsExpectation {
  struct Entry {
    std::weak_ptr<ZrFsEventFilter> filter;
    uint64_t token = 0;
  };
  Entry first;
  Entry second;
};

// An entry with the destination side for path.
ZrFsExpectation expectFsAdd(ZrFsWatcher& watcher, const ZrFsFilePath& path);
// An entry with the source side for path.
ZrFsExpectation expectFsDelete(ZrFsWatcher& watcher, const ZrFsFilePath& path);
// An entry with the data bit for path.
ZrFsExpectation expectFsDataChange(ZrFsWatcher& watcher, const ZrFsFilePath& path);
// A source entry and a destination entry for path: a file replaced by a
// rename over it or a swap of two names, seen as the old file leaving and
// the new one arriving.
ZrFsExpectation expectFsReplace(ZrFsWatcher& watcher, const ZrFsFilePath& path);
// A source entry for from on its volume, then a destination entry for to on
// its volume.
ZrFsExpectation expectFsMove(ZrFsWatcher& watcher, const ZrFsFilePath& from, const ZrFsFilePath& to);
// Removes the entries of the expectation that are still there.
void withdrawExpectedFsEvent(const ZrFsExpectation& expectation);
// The same, for the expectation of a move.
void withdrawExpectedFsEvents(const ZrFsExpectation& expectation);
