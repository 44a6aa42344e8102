#pragma once
// ZrFsEventFilter: the expected events of one watched volume. Before the
// sync engine changes the disk itself (a download written into place, a
// rename, a delete) it announces the change here (ZrFsExpectedEvents); the
// filter then cancels the matching side of the event the change causes, so
// that the engine's own writes do not come back to it as local changes.
//
// An entry says which side of an event it expects (kSource: the path goes
// away; kDestination: it comes into being; kData: its contents change),
// for which path, since when. Each entry is used by one event side at most;
// an event side that uses a data entry also uses up the other data entries
// of its path (one edit event stands for the writes and time changes that
// follow one another).
// An announcement is withdrawn by the token its registration returned,
// never by position, so a withdrawal cannot take another caller's entry and
// leave its own behind. An entry that matches nothing expires kExpiry after
// its registration on the filter's own timer (project clock), logged at
// error level, whether or not events come meanwhile; an expired entry never
// matches.
//
// Logger "fs.event.filter".
//
// Thread safety: any thread; one plain lock guards the list. Log lines and
// side removals are done after it is released.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"

class ZrAuditDump;
class ZrFsDiskManager;
class ZrFsEvent;

class ZrFsEventFilter {
 public:
  static constexpr uint8_t kSource = 0x01;
  static constexpr uint8_t kDestination = 0x02;
  static constexpr uint8_t kData = 0x04;
  static constexpr std::chrono::milliseconds kExpiry{60000};
  // Returned by a registration that added nothing.
  static constexpr uint64_t kNoToken = 0;

  // The disk manager (the process's when null) places the events' paths.
  explicit ZrFsEventFilter(ZrFsDiskManager* disks = nullptr);
  ~ZrFsEventFilter();
  ZrFsEventFilter(const ZrFsEventFilter&) = delete;
  ZrFsEventFilter& operator=(const ZrFsEventFilter&) = delete;

  // Appends an entry; returns its token.
  uint64_t addExpectedFsEvent(uint8_t flags, const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // Removes the entry of the token, if it is still there; true when it was.
  bool removeExpectedFsEvent(uint64_t token) ZR_EXCLUDES(m_lock);

  // For an event with full paths: true when it was entirely expected (the
  // caller drops it); a partly expected event loses its expected side.
  bool match(ZrFsEvent& event) ZR_EXCLUDES(m_lock);
  // Element "eventfilter" with "size" and an "event" per entry; nothing
  // when the list is empty.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);
  size_t size() ZR_EXCLUDES(m_lock);

 private:
  struct Entry {
    uint64_t token;
    uint8_t flags;
    ZrFsFilePath path;
    int64_t time;
  };

  // Removes the entries older than kExpiry; lines to log go to expired.
  void expireLocked(int64_t now, std::list<Entry>& expired) ZR_REQUIRES(m_lock);
  void scheduleExpiryLocked() ZR_REQUIRES(m_lock);
  void runExpiry() ZR_EXCLUDES(m_lock);
  static void logExpired(const std::list<Entry>& expired);

  ZrFsDiskManager* const m_disks;
  ZrWeakAnchor m_anchor;
  const ZrTaskGroupPtr m_group;
  ZrDueTaskTimer m_timer;
  ZrMutex m_lock;
  std::list<Entry> m_entries ZR_GUARDED_BY(m_lock);
  uint64_t m_nextToken ZR_GUARDED_BY(m_lock) = 1;
  bool m_expiryScheduled ZR_GUARDED_BY(m_lock) = false;
};
