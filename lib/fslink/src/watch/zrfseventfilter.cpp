/*
 * Remembers the file changes the engine is about to make itself, so that their events can be told
 * from the user's. An announcement is an entry of flags and path, taken back by its token, used up
 * by the first event that matches it, or dropped with an error in the log once it is too old.
 * m_lock guards the entries; the disk manager's lookups and the logging of entries are done
 * outside it. One timer task at a time looks after expiry and sets up its successor while entries
 * remain.
 */
#include "watch/zrfseventfilter.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "fsevent/zrfsevent.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "task/zrclosuretask.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* eventFilterLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.event.filter");
  return s_log;
}

constexpr wchar_t kEventFilterTimeFormat[] = L"%m/%d/%y %H:%M:%S";
// Leaves out the lowest bit, so flags that share nothing but that bit do not match an event's
// destination.
constexpr uint8_t kEventFilterChangeSides = 0xFE;

}  // namespace

ZrFsEventFilter::ZrFsEventFilter(ZrFsDiskManager* disks) : m_disks(disks), m_group(ZrTaskGroup::create(nullptr, true)) {
  m_group->setName(L"fs.event.filter");
  m_group->start();
  m_timer.watch(m_group.get());
}

ZrFsEventFilter::~ZrFsEventFilter() {
  // Comes first: an expiry task that still gets its turn goes through this anchor and must find it
  // invalid before the members go.
  m_anchor.invalidate();
  m_timer.unwatch(m_group.get());
  m_group->cancelAll(false);
}

uint64_t ZrFsEventFilter::addExpectedFsEvent(uint8_t flags, const ZrFsFilePath& path) {
  // Read before the lock is taken, so two threads may append their entries slightly out of time
  // order.
  const int64_t now = m_timer.clock().wallMillis();
  ZrMutexLock lock(m_lock);
  const uint64_t token = m_nextToken++;
  m_entries.push_back(Entry{token, flags, path, now});
  scheduleExpiryLocked();
  return token;
}

bool ZrFsEventFilter::removeExpectedFsEvent(uint64_t token) {
  if (token == kNoToken) return false;
  ZrMutexLock lock(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->token == token) {
      m_entries.erase(it);
      return true;
    }
  }
  return false;
}

size_t ZrFsEventFilter::size() {
  ZrMutexLock lock(m_lock);
  return m_entries.size();
}

void ZrFsEventFilter::expireLocked(int64_t now, std::list<Entry>& expired) {
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    // The next position is taken beforehand because splice moves the node itself: afterwards the
    // iterator walks the other list. An entry lives through its last millisecond: if kExpiry were
    // 5000, one of time 1000 would still match at 6000 and go at 6001.
    if (it->time + kExpiry.count() < now) expired.splice(expired.end(), m_entries, it);
    it = next;
  }
}

void ZrFsEventFilter::scheduleExpiryLocked() {
  // A pending task is enough for entries added later: it was set for the oldest one and schedules
  // again when it has run.
  if (m_expiryScheduled || m_entries.empty()) return;
  // The front need not be the oldest, as times are read outside the lock, so all entries are
  // compared.
  int64_t oldest = m_entries.front().time;
  for (const Entry& entry : m_entries) oldest = std::min(oldest, entry.time);
  // Due one millisecond after the entry's last moment.
  const int64_t wait = oldest + kExpiry.count() + 1 - m_timer.clock().wallMillis();
  m_expiryScheduled = true;
  auto task = std::make_unique<ZrClosureTask>(
      [this, handle = m_anchor.handle()] { handle.runIfAlive([this] { runExpiry(); }); });
  m_timer.schedule(m_group.get(), std::move(task),
                   m_timer.clock().now() + std::chrono::milliseconds(std::max<int64_t>(wait, 0)));
}

void ZrFsEventFilter::runExpiry() {
  std::list<Entry> expired;
  {
    ZrMutexLock lock(m_lock);
    // Must be cleared before scheduling again, or scheduleExpiryLocked would return at once and
    // the remaining entries would get no task.
    m_expiryScheduled = false;
    expireLocked(m_timer.clock().wallMillis(), expired);
    scheduleExpiryLocked();
  }
  logExpired(expired);
}

void ZrFsEventFilter::logExpired(const std::list<Entry>& expired) {
  for (const Entry& entry : expired) {
    ZR_LOG_LOC(eventFilterLog(), ZR_LOG_ERROR,
               L"removing expired event " << ZrFsEvent::flagsText(entry.flags) << L" \"" << entry.path << L"\""
                                          << L" enqueued at "
                                          << zr::formatTime(entry.time, true, kEventFilterTimeFormat));
  }
}

// Compares both sides of an event with the entries and uses up at most one entry for each side,
// the earliest added first. A replacement announced at one path as a source and a destination
// entry is therefore used up by one event with both sides or by two events with one side each.
bool ZrFsEventFilter::match(ZrFsEvent& event) {
  {
    ZrMutexLock lock(m_lock);
    // With nothing announced, the event is spared the placing of its paths.
    if (m_entries.empty()) return false;
  }
  // The event's paths are placed without the lock (the disk manager's own
  // lock is taken).
  const ZrFsFilePath source = event.hasSource() ? ZrFsFilePath(event.src, m_disks) : ZrFsFilePath();
  const ZrFsFilePath destination = event.hasDestination() ? ZrFsFilePath(event.dst, m_disks) : ZrFsFilePath();
  bool sourceMatched = false;
  bool destinationMatched = false;
  bool dataMatched = false;
  std::list<Entry> expired;
  std::vector<std::wstring> misses;
  const bool tracing = eventFilterLog()->isEnabled(ZR_LOG_DEBUG3);
  {
    ZrMutexLock lock(m_lock);
    // Old entries go before the search, so a late timer task cannot let one of them hide a new
    // event.
    expireLocked(m_timer.clock().wallMillis(), expired);
    for (auto it = m_entries.begin(); it != m_entries.end() && !(sourceMatched && destinationMatched);) {
      if (!sourceMatched && event.hasSource() && (it->flags & kSource) != 0 && it->path == source) {
        sourceMatched = true;
        it = m_entries.erase(it);
      } else if (!destinationMatched && event.hasDestination() &&
                 (event.flags & it->flags & kEventFilterChangeSides) != 0 && it->path == destination) {
        destinationMatched = true;
        dataMatched = (event.flags & it->flags & kData) != 0;
        it = m_entries.erase(it);
      } else {
        if (tracing) {
          std::wostringstream line;
          line << L"Event " << ZrFsEvent::flagsText(event.flags) << L" for SrcPath: " << event.src << L" for DstPath: "
               << event.dst << L" does not match filter" << ZrFsEvent::flagsText(it->flags) << L" for path: "
               << it->path;
          // Only gathered here; the lines are logged once the lock is free.
          misses.push_back(line.str());
        }
        ++it;
      }
    }
    // The kernel folds the changes of one file's contents and times that
    // follow one another into one event: an edit uses up every data change
    // announced for its path, so that none is left to hide the user's next
    // edit of the file.
    if (dataMatched) {
      for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = it->flags == kData && it->path == destination ? m_entries.erase(it) : std::next(it);
      }
    }
  }
  logExpired(expired);
  for (const std::wstring& line : misses) ZR_LOG(eventFilterLog(), ZR_LOG_DEBUG3, line);
  // Sides that matched are taken off the event; on true the volume passes it no further.
  return event.dropSides(sourceMatched, destinationMatched);
}

void ZrFsEventFilter::dump(ZrAuditDump& dump) {
  std::vector<std::pair<uint8_t, std::wstring>> entries;
  {
    ZrMutexLock lock(m_lock);
    // Copied under the lock so that the dump is written without it.
    for (const Entry& entry : m_entries) entries.emplace_back(entry.flags, entry.path.getDisplayText());
  }
  if (entries.empty()) return;
  dump.startElement(L"eventfilter");
  dump.writeAttribute(L"size", static_cast<uint64_t>(entries.size()));
  for (const auto& [flags, path] : entries) {
    dump.startElement(L"event");
    dump.writeAttribute(L"bitmap", ZrFsEvent::flagsText(flags));
    dump.writeAttribute(L"path", path);
    dump.endElement();
  }
  dump.endElement();
}
