/*
 * Announces the engine's own file changes to the event filter of the volume they happen on, and
 * takes announcements back. Announce before touching the disk, since the event may be read at
 * once, and withdraw if the operation fails, or the entry could hide a change of the user's.
 */
#include "watch/zrfsexpectedevents.h"

#include "fspath/zrfsfilepath.h"
#include "watch/zrfseventfilter.h"
#include "watch/zrfswatcher.h"

namespace {

ZrFsExpectation::Entry expectOnVolume(ZrFsWatcher& watcher, uint8_t flags, const ZrFsFilePath& path) {
  ZrFsExpectation::Entry entry;
  const std::shared_ptr<ZrFsEventFilter> filter = watcher.getVolumeEventFilter(path);
  // Without a filter the entry stays empty, and withdrawing it later does nothing.
  if (!filter) return entry;
  entry.filter = filter;
  entry.token = filter->addExpectedFsEvent(flags, path);
  return entry;
}

void withdrawFromVolume(const ZrFsExpectation::Entry& entry) {
  // The expectation does not keep the filter alive: once the volume is gone there is nothing to
  // withdraw.
  if (const std::shared_ptr<ZrFsEventFilter> filter = entry.filter.lock()) filter->removeExpectedFsEvent(entry.token);
}

}  // namespace

ZrFsExpectation expectFsAdd(ZrFsWatcher& watcher, const ZrFsFilePath& path) {
  return ZrFsExpectation{expectOnVolume(watcher, ZrFsEventFilter::kDestination, path), {}};
}

ZrFsExpectation expectFsDelete(ZrFsWatcher& watcher, const ZrFsFilePath& path) {
  return ZrFsExpectation{expectOnVolume(watcher, ZrFsEventFilter::kSource, path), {}};
}

ZrFsExpectation expectFsDataChange(ZrFsWatcher& watcher, const ZrFsFilePath& path) {
  return ZrFsExpectation{expectOnVolume(watcher, ZrFsEventFilter::kData, path), {}};
}

ZrFsExpectation expectFsMove(ZrFsWatcher& watcher, const ZrFsFilePath& from, const ZrFsFilePath& to) {
  ZrFsExpectation expectation;
  expectation.first = expectOnVolume(watcher, ZrFsEventFilter::kSource, from);
  expectation.second = expectOnVolume(watcher, ZrFsEventFilter::kDestination, to);
  return expectation;
}

ZrFsExpectation expectFsReplace(ZrFsWatcher& watcher, const ZrFsFilePath& path) {
  // Two entries at one path: the old file's going and the new one's coming.
  return expectFsMove(watcher, path, path);
}

void withdrawExpectedFsEvent(const ZrFsExpectation& expectation) {
  withdrawFromVolume(expectation.first);
  withdrawFromVolume(expectation.second);
}

void withdrawExpectedFsEvents(const ZrFsExpectation& expectation) { withdrawExpectedFsEvent(expectation); }
