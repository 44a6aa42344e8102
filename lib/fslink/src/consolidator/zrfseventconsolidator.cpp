#include "consolidator/zrfseventconsolidator.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <sstream>
#include <string>
#include <utility>

#include "audit/zrauditdump.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "fs/zrfilestat.h"
#include "fsevent/zrfsevent.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "log/zrsourcefile.h"
#include "task/zrclosuretask.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* consolidatorLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.event.consolidator");
  return s_log;
}

constexpr wchar_t kConsolidatorSeparator = L'/';
constexpr wchar_t kConsolidatorTimeFormat[] = L"%m/%d/%y %H:%M:%S";

// Action bits a rule returns.
constexpr int kAdvance = 0x01;
constexpr int kDeleteQueued = 0x02;
constexpr int kInsertNew = 0x04;
constexpr int kDeleteNew = 0x08;
constexpr int kSettled = 0x10;
constexpr int kUncounted = 0x20;

// Merged flags keep the kind bits given and every change bit.
constexpr uint8_t kWithoutSource = 0xFE;
constexpr uint8_t kWithoutDestinationBit = 0xFD;
constexpr uint8_t kChangeBits = 0xFC;

// Path relation of the rules, exact text: 0 equal, 1 a below b, 2 b below a,
// 3 otherwise; whole components at '/'.
bool consolidatorBelow(const std::wstring& a, const std::wstring& b) {
  if (a.size() <= b.size() || a.compare(0, b.size(), b) != 0) return false;
  return b.empty() || b.back() == kConsolidatorSeparator || a[b.size()] == kConsolidatorSeparator;
}

int consolidatorRelation(const std::wstring& a, const std::wstring& b) {
  if (a == b) return 0;
  if (consolidatorBelow(a, b)) return 1;
  if (consolidatorBelow(b, a)) return 2;
  return 3;
}

// The part after the last '/'.
std::wstring consolidatorLastName(const std::wstring& path) {
  const size_t slash = path.rfind(kConsolidatorSeparator);
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring consolidatorTime(int64_t millis) { return zr::formatTime(millis, true, kConsolidatorTimeFormat); }

// The remembered moves, by their two sides: move is forgotten, then kept
// (at most max, the oldest going first) when keep holds.
void rememberMoveIn(std::list<std::pair<std::wstring, std::wstring>>& moves, const ZrFsEvent& move, bool keep,
                    size_t max) {
  moves.remove_if([&move](const std::pair<std::wstring, std::wstring>& remembered) {
    return remembered.first == move.src && remembered.second == move.dst;
  });
  if (!keep) return;
  moves.emplace_back(move.src, move.dst);
  if (moves.size() > max) moves.pop_front();
}

bool isMoveIn(const std::list<std::pair<std::wstring, std::wstring>>& moves, const ZrFsEvent& event) {
  if (event.kind() != ZrFsEvent::kMove) return false;
  for (const auto& [src, dst] : moves) {
    if (src == event.src && dst == event.dst) return true;
  }
  return false;
}

// Whether the event is a move that ends at path or at a folder above it.
bool consolidatorMovesTo(const ZrFsEvent& event, const std::wstring& path) {
  if (event.kind() != ZrFsEvent::kMove || event.dst.empty()) return false;
  const int relation = consolidatorRelation(path, event.dst);
  return relation == 0 || relation == 1;
}

// Re-paths the sides of the event that name from or lie below it to the
// same place below to; true when one did.
bool consolidatorRepath(ZrFsEvent& event, const std::wstring& from, const std::wstring& to) {
  const auto repath = [&from, &to](std::wstring& path) {
    if (path != from && !consolidatorBelow(path, from)) return false;
    path = to + path.substr(from.size());
    return true;
  };
  bool moved = false;
  if (event.hasSource()) moved = repath(event.src);
  if (event.hasDestination()) moved = repath(event.dst) || moved;
  return moved;
}

}  // namespace

// What an operation collects under the lock and does after releasing it.
struct ZrFsEventConsolidator::Work {
  // The source of the new delete or move when the engine holds a record of
  // it (empty otherwise).
  std::wstring knownSource;
  // Whether the engine's record at the new add's path is a folder's.
  bool knownFolder = false;
  // The path of the new add when the engine holds a record of it (empty
  // otherwise).
  std::wstring knownAdded;
  // What the engine holds a record of at the new move's or edit's path.
  Known knownDestination = Known::kNothing;
  // Whether the engine's record at knownSource is a file's.
  bool knownSourceFile = false;
  // For the new delete of a file the engine knows: the items a queued add
  // of a new folder took in under its name that the engine holds a record
  // of too (a scan took them up meanwhile).
  std::vector<std::wstring> knownTakenIn;
  std::vector<std::pair<int, std::wstring>> lines;
  bool postStatus = false;
  std::wstring statusText;
};

// Builds a line under the lock only when the level is on; finish writes it.
#define ZR_CONSOLIDATOR_LOG(work, level, expr)              \
  do {                                                      \
    const int zr_level_ = (level);                          \
    if (consolidatorLog()->isEnabled(zr_level_)) {          \
      std::wostringstream zr_text_;                         \
      zr_text_ << expr;                                     \
      (work).lines.emplace_back(zr_level_, zr_text_.str()); \
    }                                                       \
  } while (0)
#define ZR_CONSOLIDATOR_LOG_LOC(work, level, expr) \
  ZR_CONSOLIDATOR_LOG(work, level, ZR_SOURCE_FILE << L":" << __LINE__ << L" " << expr)
#define ZR_RULE_LOG(work, text) ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG2, text)

// Indexed by (queued kind) * 4 + (new kind); kinds 0 edit, 1 delete, 2 add,
// 3 move.
const ZrFsEventConsolidator::Rule ZrFsEventConsolidator::kRules[16] = {
    &ZrFsEventConsolidator::editEdit,  &ZrFsEventConsolidator::editDelete, &ZrFsEventConsolidator::editAdd,
    &ZrFsEventConsolidator::editMove,  &ZrFsEventConsolidator::deleteEdit, &ZrFsEventConsolidator::deleteDelete,
    &ZrFsEventConsolidator::deleteAdd, &ZrFsEventConsolidator::deleteMove, &ZrFsEventConsolidator::addEdit,
    &ZrFsEventConsolidator::addDelete, &ZrFsEventConsolidator::addAdd,     &ZrFsEventConsolidator::addMove,
    &ZrFsEventConsolidator::moveEdit,  &ZrFsEventConsolidator::moveDelete, &ZrFsEventConsolidator::moveAdd,
    &ZrFsEventConsolidator::moveMove,
};

ZrFsEventConsolidator::ZrFsEventConsolidator(ZrFsWatcherListener* listener, ZrTaskManager* fsPool, Route route,
                                             ZrFsDiskManager* disks, KnownTest known)
    : m_listener(listener),
      m_route(std::move(route)),
      m_disks(disks),
      m_known(std::move(known)),
      m_group(ZrTaskGroup::create(fsPool, true)) {
  m_group->setName(L"fs.event.consolidator");
  m_group->start();
  m_timer.watch(m_group.get());
}

ZrFsEventConsolidator::~ZrFsEventConsolidator() {
  // A dequeue run that is going is waited for; later ones do nothing.
  m_anchor.invalidate();
  m_timer.unwatch(m_group.get());
  m_group->cancelAll(false);
}

void ZrFsEventConsolidator::release(std::unique_ptr<ZrFsEventConsolidator> consolidator) {
  if (!consolidator) return;
  bool running;
  {
    ZrMutexLock lock(consolidator->m_lock);
    consolidator->m_released = true;
    running = consolidator->m_running;
  }
  // With no run going nothing is waited for: the consolidator goes at once.
  // A deletion posted instead would never run on a pool that is stopped or
  // was never started, and would keep the consolidator and its group.
  if (!running) return;
  ZrFsEventConsolidator* const raw = consolidator.release();
  raw->m_timer.unwatch(raw->m_group.get());
  raw->m_group->cancelAll(false);
  // The group is serial: this runs after the dequeue run that is going, on
  // the worker that runs it, which takes what is due before it ends.
  ZrClosureTask::post(raw->m_group.get(), [raw] { delete raw; });
}

void ZrFsEventConsolidator::enqueue(std::unique_ptr<ZrFsEvent> event) {
  if (!event) return;
  // Logged with the rules' lines once the event is queued and its time
  // taken, so that the line says the event is in.
  Work work;
  ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG1, L"unconsolidated event: " << *event);
  // Made before a move of the engine's that the watcher has not read yet,
  // the event names a place the move left (and the engine's records with
  // it): it takes the new one before anything is asked of it.
  // (Moves followed after this look, or while it saw none, apply under the
  // lock below.)
  uint64_t followed = 0;
  if (m_followingMoves.load(std::memory_order_relaxed)) {
    ZrMutexLock lock(m_lock);
    followed = applyFollowedMoves(*event, 0, work);
  }
  // The delete-add rule needs to know whether the added path is a folder;
  // the disk is asked before the lock is taken. A move's destination too:
  // the move of a name just added becomes the add of its new name. And an
  // edit's: merged with a move to its path, the move meets older moves
  // again.
  AddTarget target = AddTarget::kUnknown;
  if (event->kind() != ZrFsEvent::kDelete) {
    // A link is not followed: a file replaced by a link to a file is not
    // the file edited (the link is never synced, so the add of it would be
    // dropped and the file's delete with it).
    ZrFileStat stat;
    if (ZrFsFileUtilities::statItem(event->dst, stat) == 0 && !stat.isSymbolicLink()) {
      target = stat.isDirectory() ? AddTarget::kDirectory : AddTarget::kFile;
    }
  }
  // So is the engine, whether it knows the path a delete or move leaves.
  if ((event->kind() == ZrFsEvent::kDelete || event->kind() == ZrFsEvent::kMove) && m_known) {
    const Known source = m_known(event->src);
    if (source != Known::kNothing) work.knownSource = event->src;
    work.knownSourceFile = source == Known::kFile;
  }
  // And, for the delete of a file it knows, which of the items taken in
  // under its name it knows as well: the taken-in list is read under the
  // lock, the engine asked after.
  if (event->kind() == ZrFsEvent::kDelete && work.knownSourceFile && m_known) {
    const std::wstring name = consolidatorLastName(event->src);
    std::vector<std::wstring> named;
    {
      ZrMutexLock lock(m_lock);
      for (const std::wstring& taken : m_takenIn) {
        if (consolidatorLastName(taken) == name) named.push_back(taken);
      }
    }
    for (std::wstring& taken : named) {
      if (m_known(taken) != Known::kNothing) work.knownTakenIn.push_back(std::move(taken));
    }
  }
  // And, for an add, whether it holds a record there, and for the add of a
  // file whether that is a folder's.
  if (event->kind() == ZrFsEvent::kAdd && m_known) {
    const Known added = m_known(event->dst);
    if (added != Known::kNothing) work.knownAdded = event->dst;
    work.knownFolder = target == AddTarget::kFile && added == Known::kFolder;
  }
  // And, for a move or an edit, what it holds at the destination. A move
  // the rules make an add of its destination (a new file renamed over a
  // recorded one: "Add X + Move X Y = Add Y") adds a path it holds a
  // record of.
  if ((event->kind() == ZrFsEvent::kMove || event->kind() == ZrFsEvent::kEdit) && m_known) {
    work.knownDestination = m_known(event->dst);
    // A file renamed over one in a folder whose own move still waits here
    // replaces what the engine knows by the folder's old name.
    if (event->kind() == ZrFsEvent::kMove && work.knownDestination == Known::kNothing) {
      const std::wstring before = nameBeforeQueuedMoves(event->dst);
      if (!before.empty() && before != event->dst) work.knownDestination = m_known(before);
    }
    if (event->kind() == ZrFsEvent::kMove && work.knownDestination != Known::kNothing) work.knownAdded = event->dst;
  }
  {
    ZrMutexLock lock(m_lock);
    adaptThreshold(m_timer.clock().wallMillis());
    (void)applyFollowedMoves(*event, followed, work);  // moves followed meanwhile
    if (event->kind() == ZrFsEvent::kMove) {
      rememberMoveSource(*event, work.knownSource.empty());
      rememberMoveOntoRecord(*event, work.knownDestination != Known::kNothing);
    }
    applyRules(std::move(event), m_queue.begin(), target, work);
    ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG2, L"queue: " << queueTextLocked());
    scheduleDequeue(work);
  }
  finish(work);
}

void ZrFsEventConsolidator::adaptThreshold(int64_t now) {
  const int64_t gap = now - m_lastEnqueue;
  m_lastEnqueue = now;
  if (gap > 2 * m_threshold) {
    if (m_threshold > kMinThreshold) m_threshold = kMinThreshold;
  } else if (gap > m_threshold) {
    if (m_threshold > kMinThreshold) m_threshold = std::max(kMinThreshold, m_threshold / 2);
  } else if (m_threshold < kMaxThreshold) {
    m_threshold = std::min(kMaxThreshold, m_threshold + kThresholdStep);
  }
}

void ZrFsEventConsolidator::applyRules(std::unique_ptr<ZrFsEvent> n, Position start, AddTarget target, Work& work) {
  int depth = 0;
  Position q = start;
  while (q != m_queue.end() && depth < kMaxRuleDepth) {
    ZR_RULE_LOG(work, L"trying to apply a rule to (" << **q << L" + " << *n << L") at depth " << depth);
    const Rule rule = kRules[((*q)->flags & ZrFsEvent::kKindMask) * 4 + (n->flags & ZrFsEvent::kKindMask)];
    const int bits = (this->*rule)(q, n, target, work);
    if (bits & kAdvance) ++q;
    if (bits & kDeleteQueued) q = m_queue.erase(q);
    if (bits & kInsertNew) m_queue.push_front(std::move(n));
    if (bits & kDeleteNew) n.reset();
    if (bits & kSettled) return;
    if (!(bits & kUncounted)) ++depth;
  }
  m_queue.push_front(std::move(n));
}

bool ZrFsEventConsolidator::namedSince(Position q, const std::wstring& path) {
  for (Position since = m_queue.begin(); since != q; ++since) {
    const ZrFsEvent& event = **since;
    // An empty side would be taken for the volume's root, above every path.
    if ((event.hasSource() && !event.src.empty() && consolidatorRelation(path, event.src) != 3) ||
        (event.hasDestination() && !event.dst.empty() && consolidatorRelation(path, event.dst) != 3)) {
      return true;
    }
  }
  return false;
}

bool ZrFsEventConsolidator::isMovedThereBefore(Position q, const std::wstring& path) {
  for (Position before = std::next(q); before != m_queue.end(); ++before) {
    if (consolidatorMovesTo(**before, path)) return true;
  }
  return false;
}

bool ZrFsEventConsolidator::isMovedThereQueued(const std::wstring& path) {
  for (const auto& event : m_queue) {
    if (consolidatorMovesTo(*event, path)) return true;
  }
  return false;
}

std::wstring ZrFsEventConsolidator::nameBeforeQueuedMoves(const std::wstring& path) {
  ZrMutexLock lock(m_lock);
  std::wstring name = path;
  bool moved = false;
  for (const auto& event : m_queue) {
    if (moved && event->hasSource() && !event->src.empty() && consolidatorRelation(name, event->src) <= 1) {
      return std::wstring();
    }
    if (event->kind() == ZrFsEvent::kMove && !event->dst.empty() && consolidatorBelow(name, event->dst)) {
      name = event->src + name.substr(event->dst.size());
      moved = true;
    }
  }
  return name;
}

std::unique_ptr<ZrFsEvent> ZrFsEventConsolidator::detach(Position& q) {
  std::unique_ptr<ZrFsEvent> event = std::move(*q);
  q = m_queue.erase(q);
  return event;
}

// ---------------------------------------------------------------- rules

int ZrFsEventConsolidator::editEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  if (consolidatorRelation(n->dst, queued.dst) != 0) return kAdvance;
  ZR_RULE_LOG(work, L"Applying rule [Edit X + Edit X = Edit X]");
  n->flags |= queued.flags;
  return kDeleteQueued | kInsertNew | kSettled;
}

int ZrFsEventConsolidator::editDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->src, queued.dst)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying rule [Edit X + Delete X = Delete X]");
      n->flags |= queued.flags;
      return kDeleteQueued;
    case 1:
      ZR_RULE_LOG(work, L"Found stop pattern [Edit X + Delete X/Y]");
      return kInsertNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Applying rule [Edit X/Y + Delete X = Delete X]");
      return kDeleteQueued;
    default:
      return kAdvance;
  }
}

int ZrFsEventConsolidator::editAdd(Position&, std::unique_ptr<ZrFsEvent>&, AddTarget, Work&) { return kAdvance; }

int ZrFsEventConsolidator::editMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->src, queued.dst)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying rule [Edit X + Move X Y = Move+Edit X Y]");
      n->flags |= queued.flags;
      return kDeleteQueued | kInsertNew | kSettled;
    case 1:
      ZR_RULE_LOG(work, L"No rule for [Edit X + Move X/Y Z]");
      return kAdvance;
    case 2:
      ZR_RULE_LOG(work, L"Found stop pattern [Edit X/Y + Move X Z]");
      return kInsertNew | kSettled;
    default:
      if (consolidatorRelation(n->dst, queued.dst) != 0) return kAdvance;
      ZR_RULE_LOG(work, L"Applying stop rule [Edit X + Move Y X = Move Y X]: X already exists.");
      n->flags |= queued.flags;
      return kDeleteQueued | kInsertNew | kSettled;
  }
}

int ZrFsEventConsolidator::deleteEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  switch (consolidatorRelation(n->dst, (*q)->src)) {
    case 0:
      ZR_RULE_LOG(work, L"Found stop pattern [Delete X + Edit X]");
      return kInsertNew | kSettled;
    case 1:
      ZR_RULE_LOG(work, L"Found stop pattern [Delete X + Edit X/Y]");
      return kInsertNew | kSettled;
    default:
      return kAdvance;
  }
}

int ZrFsEventConsolidator::deleteDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->src, queued.src)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying rule [Delete X + Delete X = Delete X]");
      n->flags |= queued.flags;
      return kDeleteQueued | kInsertNew | kSettled;
    case 1:
      ZR_RULE_LOG(work, L"Applying rule [Delete X + Delete X/Y = Delete X]");
      queued.time = n->time;
      return kDeleteNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Applying rule [Delete X/Y + Delete X = Delete X]");
      return kDeleteQueued | kUncounted;
    default:
      return kAdvance;
  }
}

int ZrFsEventConsolidator::deleteAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) {
  ZrFsEvent& queued = **q;
  if (queued.src == n->dst) {
    if (target != AddTarget::kFile) {
      // The add stays after the delete: passed on to older events of X (a
      // move onto X, say), it would merge with them, and the delete, now
      // older than they, would go out first and name nothing the engine
      // knows; the moved item's record would then hold the new folder.
      ZR_RULE_LOG(work, L"Found stop pattern [Delete X + Add X]: X is a directory");
      return kInsertNew | kSettled;
    }
    if (work.knownFolder) {
      // A folder replaced by a file: merged, the add would carry the
      // folder's record, and a later move of the file would move the
      // folder's record (with its files) to wherever the file went.
      ZR_RULE_LOG(work, L"Found stop pattern [Delete X + Add X]: the engine knows X as a folder");
      return kInsertNew | kSettled;
    }
    ZR_RULE_LOG(work, L"Applying rule [Delete X + Add X = Add+Edit X]");
    n->flags = static_cast<uint8_t>(((queued.flags | n->flags) & kWithoutSource) | ZrFsEvent::kData);
    return kDeleteQueued;
  }
  if (consolidatorLastName(queued.src) != consolidatorLastName(n->dst)) return kAdvance;
  // The merged move goes out where the add is, after the events queued
  // since the delete: a folder above P/X moved among them (renamed, say)
  // takes the engine's record of P/X along, and the move's source would
  // then name nothing the engine knows; the delete would be lost. A new
  // item made at P/X among them would be taken by the engine for the
  // deleted one, and the move would then carry its record away.
  if (namedSince(q, queued.src)) {
    ZR_RULE_LOG(work, L"Not applying rule [Delete P/X + Add Q/X = Move+Edit P/X Q/X]: an event since names P/X");
    return kAdvance;
  }
  // Where the engine holds a record at Q/X, or will once a queued move
  // brings it there, the add is a new file put in that one's place (a save
  // through a temporary name): paired, the engine would take the deleted
  // file for it, and never hear that the file at Q/X changed or left.
  if (n->dst == work.knownAdded || isMovedThereQueued(n->dst)) {
    ZR_RULE_LOG(work, L"Not applying rule [Delete P/X + Add Q/X = Move+Edit P/X Q/X]: the engine knows Q/X");
    return kAdvance;
  }
  ZR_RULE_LOG(work, L"Applying rule [Delete P/X + Add Q/X = Move+Edit P/X Q/X]");
  n->flags |= static_cast<uint8_t>(queued.flags | ZrFsEvent::kData);
  std::swap(queued.src, n->src);
  return kDeleteQueued;
}

int ZrFsEventConsolidator::deleteMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  if (consolidatorRelation((*q)->src, n->src) == 1) {
    // The delete is of an item of the folder this move takes away: merged
    // into an earlier move of the folder, the move would go out after the
    // delete, whose path would then name neither of the folder's places.
    ZR_RULE_LOG(work, L"Found stop pattern [Delete X/Y + Move X Z]");
    return kInsertNew | kSettled;
  }
  if ((*q)->src != n->dst) return kAdvance;
  ZR_RULE_LOG(work, L"Applying rule [Delete X + Move Y X = Edit X + Delete Y]");
  std::unique_ptr<ZrFsEvent> queued = detach(q);
  queued->time = n->time;
  std::swap(queued->src, n->src);
  n->flags = static_cast<uint8_t>(((queued->flags | n->flags) & kChangeBits) | ZrFsEvent::kData);
  applyRules(std::move(n), q, AddTarget::kUnknown, work);
  applyRules(std::move(queued), m_queue.begin(), AddTarget::kUnknown, work);
  return kSettled;
}

int ZrFsEventConsolidator::addEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->dst, queued.dst)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying rule [Add X + Edit X = Add X]");
      n->flags |= queued.flags;
      return kDeleteQueued | kInsertNew | kSettled;
    case 1:
      ZR_RULE_LOG(work, L"Applying rule [Add X + Edit X/Y = Add X]");
      queued.time = n->time;
      return kDeleteNew | kSettled;
    default:
      return kAdvance;
  }
}

int ZrFsEventConsolidator::addDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  const int relation = consolidatorRelation(n->src, queued.dst);
  // An item taken in that is deleted now pairs with no later delete.
  if (relation != 3) forgetTakenIn(n->src);
  switch (relation) {
    case 0:
      if (n->src == work.knownSource) {
        ZR_RULE_LOG(work, L"Applying rule [Add X + Delete X = Delete X]: the engine knows X");
        n->flags |= static_cast<uint8_t>(queued.flags & kChangeBits);
        return kDeleteQueued;
      }
      // The add may stand for a delete of X and the add of a new item
      // there: an item moved to X (or into a folder moved there) by an
      // older event the delete never met is the engine's at X once that
      // move reaches it, and its delete must follow.
      if (isMovedThereBefore(q, n->src)) {
        ZR_RULE_LOG(work, L"Applying rule [Add X + Delete X = Delete X]: a move queued before brings X");
        n->flags |= static_cast<uint8_t>(queued.flags & kChangeBits);
        return kDeleteQueued;
      }
      ZR_RULE_LOG(work, L"Applying rule [Add X + Delete X = noop]");
      return kDeleteQueued | kDeleteNew | kSettled;
    case 1:
      if (n->src == work.knownSource) {
        // X was taken up (by a scan) before its add left the queue: the
        // scan the add brings finds only what is there, not what went.
        ZR_RULE_LOG(work, L"Not applying rule [Add X + Delete X/Y = Add X]: the engine knows X/Y");
        return kAdvance;
      }
      ZR_RULE_LOG(work, L"Applying rule [Add X + Delete X/Y = Add X]");
      queued.time = n->time;
      return kDeleteNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Applying rule [Add X/Y + Delete X = Delete X]");
      return kDeleteQueued;
    default:
      if (n->src == work.knownSource && work.knownSourceFile && pairWithTakenIn(q, n, work)) return kSettled;
      return kAdvance;
  }
}

// The file X/Y the add of the new folder X took in may be one moved there
// from P/Y before X was watched, whose delete the watcher hands on only
// after X's listing: reaching the engine before X's add, the delete would
// drop the record the file is known by, and the file would go up anew. The
// delete becomes the move to X/Y, right after X's add; not when an event
// queued since names P/Y or X/Y (or a folder above either).
bool ZrFsEventConsolidator::pairWithTakenIn(Position q, std::unique_ptr<ZrFsEvent>& n, Work& work) {
  const ZrFsEvent& folder = **q;
  const std::wstring& deleted = n->src;
  const std::wstring name = consolidatorLastName(deleted);
  for (auto taken = m_takenIn.rbegin(); taken != m_takenIn.rend(); ++taken) {
    const std::wstring& path = *taken;
    if (consolidatorLastName(path) != name || consolidatorRelation(path, folder.dst) != 1) continue;
    // Recorded by now, X/Y is a file of its own the engine took up (a scan
    // went ahead of the folder's add), not P/Y moved there: as one move,
    // P/Y's record would take X/Y's place, and X/Y's record would stay
    // behind, naming whatever became of the file (renamed with its folder
    // to a name that holds nothing).
    if (std::find(work.knownTakenIn.begin(), work.knownTakenIn.end(), path) != work.knownTakenIn.end()) {
      ZR_RULE_LOG(
          work, L"Not applying rule [Add X + Add X/Y + Delete P/Y = Add X + Move+Edit P/Y X/Y]: the engine knows X/Y");
      continue;
    }
    for (Position since = m_queue.begin(); since != q; ++since) {
      const ZrFsEvent& event = **since;
      for (const std::wstring* named : {&deleted, &path}) {
        if ((!event.src.empty() && consolidatorRelation(*named, event.src) != 3) ||
            (!event.dst.empty() && consolidatorRelation(*named, event.dst) != 3)) {
          ZR_RULE_LOG(work, L"Not applying rule [Add X + Add X/Y + Delete P/Y = Add X + Move+Edit P/Y X/Y]: "
                                << event << L" names P/Y or X/Y");
          return false;
        }
      }
    }
    ZR_RULE_LOG(work, L"Applying rule [Add X + Add X/Y + Delete P/Y = Add X + Move+Edit P/Y X/Y]");
    n->flags = static_cast<uint8_t>(ZrFsEvent::kMove | (n->flags & kChangeBits) | ZrFsEvent::kData);
    n->dst = path;
    m_takenIn.erase(std::next(taken).base());
    m_queue.insert(q, std::move(n));
    return true;
  }
  return false;
}

void ZrFsEventConsolidator::forgetTakenIn(const std::wstring& path) {
  m_takenIn.remove_if([&path](const std::wstring& taken) { return consolidatorRelation(taken, path) <= 1; });
}

void ZrFsEventConsolidator::rememberMoveSource(const ZrFsEvent& move, bool unknown) {
  rememberMoveIn(m_movesFromUnknown, move, unknown, kMaxMovesFromUnknown);
}

void ZrFsEventConsolidator::rememberMoveOntoRecord(const ZrFsEvent& move, bool onto) {
  rememberMoveIn(m_movesOntoRecords, move, onto, kMaxMovesOntoRecords);
}

bool ZrFsEventConsolidator::isMoveOntoRecord(const ZrFsEvent& event) const {
  return isMoveIn(m_movesOntoRecords, event);
}

bool ZrFsEventConsolidator::isMoveFromUnknownSource(const ZrFsEvent& event) const {
  return isMoveIn(m_movesFromUnknown, event);
}

int ZrFsEventConsolidator::addAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->dst, queued.dst)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying rule [Add X + Add X = Add X]");
      n->flags |= queued.flags;
      return kDeleteQueued | kInsertNew | kSettled;
    case 1:
      ZR_RULE_LOG(work, L"Applying rule [Add X + Add X/Y = Add X]");
      queued.time = n->time;
      if (pairWithDeleteOfName(q, *n, L"Delete P/Y + Add X + Add X/Y = Add X + Move+Edit P/Y X/Y", work)) {
        return kInsertNew | kSettled;
      }
      // A file's, or one gone from the name by the time it was looked at
      // (its folder renamed since, as a folder made and filled at once is).
      if (target != AddTarget::kDirectory) {
        m_takenIn.push_back(n->dst);
        if (m_takenIn.size() > kMaxTakenIn) m_takenIn.pop_front();
      }
      return kDeleteNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Applying rule [Add X/Y + Add X = Add X]");
      return kDeleteQueued | kInsertNew | kSettled;
    default:
      return kAdvance;
  }
}

// The item X/Y whose add the add of the new folder X would take in may be
// a file moved there before X was watched (X made, filled and renamed at
// once): the delete of its old name P/Y, queued before X's add, would reach
// the engine before X's listing finds the file, and drop the record the
// file is known by. The two become one move that goes out after every
// event queued; not when an event the delete would pass so names P/Y, an
// item below it or a folder above it (a move of P since would leave the
// move naming P/Y where the item no longer is).
bool ZrFsEventConsolidator::pairWithDeleteOfName(Position folderAdd, ZrFsEvent& added, const wchar_t* rule,
                                                 Work& work) {
  // Recorded by now, X/Y is an item of its own the engine took up (a scan
  // went ahead of the folder's add), not P/Y moved there: as one move onto
  // it, P/Y's record would take X/Y's place, and X/Y's record would be
  // lost, or stay naming whatever became of the item.
  if (!work.knownAdded.empty() && work.knownAdded == added.dst) {
    ZR_RULE_LOG(work, L"Not applying rule [" << rule << L"]: the engine knows " << added.dst);
    return false;
  }
  const std::wstring name = consolidatorLastName(added.dst);
  int depth = 0;
  for (Position d = std::next(folderAdd); d != m_queue.end() && depth < kMaxRuleDepth; ++d, ++depth) {
    ZrFsEvent& deleted = **d;
    if (deleted.kind() != ZrFsEvent::kDelete || consolidatorLastName(deleted.src) != name) continue;
    if (namedSince(d, deleted.src)) {
      ZR_RULE_LOG(work, L"Not applying rule [" << rule << L"]: an event since names P/Y");
      return false;
    }
    ZR_RULE_LOG(work, L"Applying rule [" << rule << L"]");
    added.flags |= static_cast<uint8_t>(deleted.flags | ZrFsEvent::kData);
    added.src = deleted.src;
    m_queue.erase(d);
    return true;
  }
  return false;
}

int ZrFsEventConsolidator::addMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->src, queued.dst)) {
    case 0:
      if (n->src == work.knownSource) {
        ZR_RULE_LOG(work, L"Applying rule [Add X + Move X Y = Move+Edit X Y]: the engine knows X");
        n->flags |= static_cast<uint8_t>(queued.flags & kChangeBits);
        return kDeleteQueued | kInsertNew | kSettled;
      }
      // Below a folder moved there by an older event, X is the engine's
      // once that move reaches it (a file saved through a temporary name
      // in a folder just renamed), and its move must follow.
      if (isMovedThereBefore(q, n->src)) {
        ZR_RULE_LOG(work, L"Applying rule [Add X + Move X Y = Move+Edit X Y]: a move queued before brings X");
        n->flags |= static_cast<uint8_t>(queued.flags & kChangeBits);
        rememberMoveSource(*n, false);
        return kDeleteQueued | kInsertNew | kSettled;
      }
      ZR_RULE_LOG(work, L"Applying rule [Add X + Move X Y = Add Y]");
      n->flags = static_cast<uint8_t>((queued.flags | n->flags) & kWithoutSource);
      for (std::wstring& taken : m_takenIn) {
        if (consolidatorRelation(taken, n->src) == 1) taken = n->dst + taken.substr(n->src.size());
      }
      return kDeleteQueued;
    case 1:
      if (n->src == work.knownSource || isMovedThereBefore(q, n->src)) {
        ZR_RULE_LOG(work, L"Not applying rule [Add X + Move X/Y Z = Add X + Add Z]: the engine knows X/Y or will");
        return kAdvance;
      }
      ZR_RULE_LOG(work, L"Applying rule [Add X + Move X/Y Z = Add X + Add Z]");
      n->flags &= kWithoutSource;
      return kInsertNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Found stop pattern [Add X/Y + Move X Z]");
      return kInsertNew | kSettled;
    default:
      break;
  }
  switch (consolidatorRelation(n->dst, queued.dst)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying stop rule [Add X + Move Y X = Move Y X]: X already exists.");
      n->flags |= queued.flags;
      return kDeleteQueued | kInsertNew | kSettled;
    case 1:
      ZR_RULE_LOG(work, L"Found stop pattern [Add X + Move Y X/Z]");
      return kInsertNew | kSettled;
    case 2:
      ZR_CONSOLIDATOR_LOG_LOC(work, ZR_LOG_ERROR, L"Found error pattern [Add X/Z + Move Y X]: X already exists.");
      return kInsertNew | kSettled;
    default:
      return kAdvance;
  }
}

int ZrFsEventConsolidator::moveEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->dst, queued.dst)) {
    case 0:
      // Merged, the move would go out where the edit is, after the events
      // queued since it: after a folder's move above X it would name a
      // source the engine no longer knows; after a move onto X (or an item
      // made there) the engine would move the newcomer's record instead;
      // after an item made in Y it would name a folder not there yet.
      if (namedSince(q, queued.src) || namedSince(q, queued.dst)) {
        ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Edit Y]: an event since names X or Y");
        return kInsertNew | kSettled;
      }
      ZR_RULE_LOG(work, L"Applying rule [Move X Y + Edit Y = Move+Edit X Y]");
      n->flags |= queued.flags;
      // Walking on as the move, it meets older events of X knowing what the
      // move knew of X: an older add of a recorded X is the file changed
      // before it left, not a new file.
      takeOverMoveSource(queued, n, work);
      return kDeleteQueued;
    case 1:
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Edit Y/Z]");
      return kInsertNew | kSettled;
    default:
      return kAdvance;
  }
}

void ZrFsEventConsolidator::takeOverMoveSource(ZrFsEvent& queued, std::unique_ptr<ZrFsEvent>& n, Work& work) {
  // The new event leaves from X now: what the engine knew of Y says nothing
  // of X, and the rules further on (a folder's add taking in the delete or
  // the move of what it holds, say) must know whether the engine holds X,
  // as they did for the move when it came. The queued move remembers a
  // source the engine did not know; a move the rules made from other
  // events is taken for one from a known source, which keeps the events.
  const bool known = !isMoveFromUnknownSource(queued);
  // A move onto a recorded name stays remembered so under its new source.
  const bool ontoRecord = isMoveOntoRecord(*n);
  if (ontoRecord) rememberMoveOntoRecord(*n, false);
  std::swap(queued.src, n->src);
  if (ontoRecord) rememberMoveOntoRecord(*n, true);
  if (known) {
    work.knownSource = n->src;
  } else {
    work.knownSource.clear();
    // A merged move stays one from a source the engine does not know.
    if (n->kind() == ZrFsEvent::kMove) rememberMoveSource(*n, true);
  }
  work.knownSourceFile = false;
}

int ZrFsEventConsolidator::moveDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->src, queued.dst)) {
    case 0:
      if (q != m_queue.begin()) {
        ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + ... + Delete Y]");
        return kInsertNew | kSettled;
      }
      if (isMoveOntoRecord(queued)) {
        ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Delete Y]: the move replaced the item recorded at Y");
        return kInsertNew | kSettled;
      }
      ZR_RULE_LOG(work, L"Applying rule [Move X Y + Delete Y = Delete X]");
      n->flags = static_cast<uint8_t>((queued.flags | n->flags) & kWithoutDestinationBit);
      takeOverMoveSource(queued, n, work);
      return kDeleteQueued;
    case 1:
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Delete Y/Z]");
      return kInsertNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y/Z + Delete Y]");
      return kInsertNew | kSettled;
    default:
      if (consolidatorRelation(n->src, queued.src) == 2) {
        // The move took X/Y out of the folder deleted now: the events
        // queued before it under X/Y are of Z's items, and a delete of one
        // of them taken into this delete would be lost (the engine moves
        // that record to Z with its folder).
        ZR_RULE_LOG(work, L"Found stop pattern [Move X/Y Z + Delete X]");
        return kInsertNew | kSettled;
      }
      return kAdvance;
  }
}

int ZrFsEventConsolidator::moveAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->dst, queued.dst)) {
    case 0:
      ZR_RULE_LOG(work, L"Applying rule [Move X Y + Add Y = Move X Y]");
      n->flags |= queued.flags;
      std::swap(queued.src, n->src);
      return kDeleteQueued | kInsertNew | kSettled;
    case 1:
      // The engine takes the move of a folder it has no record of for the
      // add of the folder: what the folder holds is new to it as well.
      if (isMoveFromUnknownSource(queued) &&
          pairWithDeleteOfName(q, *n, L"Delete P/Z + Move X Y + Add Y/Z = Move X Y + Move+Edit P/Z Y/Z", work)) {
        return kInsertNew | kSettled;
      }
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Add Y/Z]");
      return kInsertNew | kSettled;
    case 2:
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y/Z + Add Y]");
      return kInsertNew | kSettled;
    default:
      break;
  }
  if (queued.src != n->dst) return kAdvance;
  ZR_RULE_LOG(work, L"Applying rule [Move X Y + Add X = Edit X + Add Y]");
  std::unique_ptr<ZrFsEvent> moved = detach(q);
  n->flags = static_cast<uint8_t>(((moved->flags | n->flags) & kChangeBits) | ZrFsEvent::kData);
  moved->time = n->time;
  moved->flags |= static_cast<uint8_t>(n->flags | ZrFsEvent::kData);
  moved->flags &= kWithoutSource;
  applyRules(std::move(n), q, AddTarget::kUnknown, work);
  applyRules(std::move(moved), m_queue.begin(), AddTarget::kUnknown, work);
  return kSettled;
}

int ZrFsEventConsolidator::moveMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) {
  ZrFsEvent& queued = **q;
  switch (consolidatorRelation(n->src, queued.dst)) {
    case 0:
      // Merged, the move (or the edit of X a move back makes) would go out
      // where the new move is, after the events queued since it, as the
      // edit's merge above would.
      if (namedSince(q, queued.src) || namedSince(q, queued.dst)) {
        ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Move Y Z]: an event since names X or Y");
        return kInsertNew | kSettled;
      }
      if (isMoveOntoRecord(queued)) {
        ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Move Y Z]: the move replaced the item recorded at Y");
        return kInsertNew | kSettled;
      }
      if (queued.src != n->dst) {
        ZR_RULE_LOG(work, L"Applying rule [Move X Y + Move Y Z = Move X Z]");
        n->flags |= queued.flags;
        takeOverMoveSource(queued, n, work);
        return kDeleteQueued;
      }
      if (((queued.flags | n->flags) & kChangeBits) == 0) {
        ZR_RULE_LOG(work, L"Applying rule [Move X Y + Move Y X = noop]");
        n->flags = 0;
        return kDeleteQueued | kDeleteNew | kSettled;
      }
      ZR_RULE_LOG(work, L"Applying rule [Move X Y + Move Y X = Edit X]");
      n->flags = static_cast<uint8_t>((queued.flags | n->flags) & kChangeBits);
      return kDeleteQueued;
    case 1:
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y + Move Y/Z U]");
      return kInsertNew | kSettled;
    case 2:
      if (carryIntoMovedFolder(q, n, work)) return kSettled;
      ZR_RULE_LOG(work, L"Found stop pattern [Move X Y/Z + Move Y U]");
      return kInsertNew | kSettled;
    default:
      break;
  }
  if (queued.src != n->dst) return kAdvance;
  if ((target == AddTarget::kFile && work.knownDestination == Known::kFolder) ||
      (target == AddTarget::kDirectory && work.knownDestination == Known::kFile)) {
    // A file moved to the name a folder left, or a folder to a file's (the
    // two swapped by name, say), is no save through a temporary file: taken
    // for an edit of X, the item recorded there would change kind, and both
    // items would lose their records and objects, with the edits another
    // computer made of them meanwhile. The moves go out as they came.
    ZR_RULE_LOG(work, L"Found stop pattern [Move X Z + Move Y X]: Y is not of the kind recorded at X");
    return kInsertNew | kSettled;
  }
  // Z's add would go out where the new move is, after the events queued
  // since the move to Z: a later move of Z on (to W) would meet it as the
  // add of a name it left, the pair would become an edit of Z and the add
  // of W, and the item recorded at Z would never hear it moved.
  if (namedSince(q, queued.dst)) {
    ZR_RULE_LOG(work, L"Found stop pattern [Move X Z + Move Y X]: an event since names Z");
    return kInsertNew | kSettled;
  }
  ZR_RULE_LOG(work, L"Applying rule [Move X Z + Move Y X = Delete Y + Edit X + Add Z]");
  std::unique_ptr<ZrFsEvent> moved = detach(q);
  auto removed = std::make_unique<ZrFsEvent>(ZrFsEvent::kDelete, std::wstring(), std::wstring());
  std::swap(removed->src, n->src);
  n->time = removed->time;
  n->flags = static_cast<uint8_t>((n->flags & kChangeBits) | ZrFsEvent::kData);
  moved->time = removed->time;
  moved->flags &= kWithoutSource;
  applyRules(std::move(removed), q, AddTarget::kUnknown, work);
  applyRules(std::move(n), m_queue.begin(), AddTarget::kUnknown, work);
  applyRules(std::move(moved), m_queue.begin(), AddTarget::kUnknown, work);
  return kSettled;
}

// An item moved into the folder Y (X to Y/Z) that Y's own move (to U)
// follows before the item's move went out: handed on first, the item's
// move would name a destination gone by then and take the item's record
// with it, and Y's move would bring the file back as a new one. The item's
// move goes out right after Y's, into U; not when an event queued since
// names either place of the item (it would then pass that event).
bool ZrFsEventConsolidator::carryIntoMovedFolder(Position& q, std::unique_ptr<ZrFsEvent>& n, Work& work) {
  const std::wstring& from = n->src;
  const std::wstring& to = n->dst;
  const auto carried = [&from, &to](const std::wstring& path) {
    return path == from || consolidatorBelow(path, from) ? to + path.substr(from.size()) : path;
  };
  const ZrFsEvent& queued = **q;
  const std::wstring source = carried(queued.src);
  const std::wstring destination = carried(queued.dst);
  const auto names = [](const std::wstring& side, const std::wstring& path) {
    return !side.empty() && consolidatorRelation(side, path) != 3;
  };
  for (Position since = m_queue.begin(); since != q; ++since) {
    const ZrFsEvent& event = **since;
    for (const std::wstring* path : {&queued.src, &queued.dst, &source, &destination}) {
      if (names(event.src, *path) || names(event.dst, *path)) {
        ZR_RULE_LOG(work, L"Not applying rule [Move X Y/Z + Move Y U = Move Y U + Move X U/Z]: " << event
                                                                                                 << L" names X or Y/Z");
        return false;
      }
    }
  }
  ZR_RULE_LOG(work, L"Applying rule [Move X Y/Z + Move Y U = Move Y U + Move X U/Z]");
  std::unique_ptr<ZrFsEvent> moved = detach(q);
  const bool ontoRecord = isMoveOntoRecord(*moved);
  rememberMoveOntoRecord(*moved, false);
  moved->src = source;
  moved->dst = destination;
  moved->time = n->time;
  rememberMoveOntoRecord(*moved, ontoRecord);
  applyRules(std::move(n), q, AddTarget::kUnknown, work);
  m_queue.push_front(std::move(moved));
  return true;
}

// ---------------------------------------------------------------- dequeue

void ZrFsEventConsolidator::scheduleDequeue(Work& work) {
  if (m_scheduled) {
    decideStatus(false, work);
    return;
  }
  if (m_queue.empty()) {
    decideStatus(true, work);
    return;
  }
  if (m_released) return;
  const int64_t now = m_timer.clock().wallMillis();
  int64_t delay = 0;
  const int64_t oldest = m_queue.back()->time;
  if (oldest > now - m_threshold) delay = oldest + m_threshold - now;
  m_scheduled = true;
  ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG2, L"scheduling dequeue with a delay of " << delay << L" msec");
  auto task =
      std::make_unique<ZrClosureTask>([this, handle = m_anchor.handle()] { handle.runIfAlive([this] { dequeue(); }); });
  if (delay == 0) {
    m_group->addTask(std::move(task));
  } else {
    m_timer.schedule(m_group.get(), std::move(task), m_timer.clock().now() + std::chrono::milliseconds(delay));
  }
  decideStatus(false, work);
}

void ZrFsEventConsolidator::decideStatus(bool idle, Work& work) {
  if (!idle) {
    const int64_t now = m_timer.clock().wallMillis();
    if (now - m_statusTime < kStatusInterval) return;
    m_statusTime = now;
  }
  if (idle || m_queue.empty()) {
    m_statusDirectory.clear();
  } else {
    // Names travel in the case the kernel reported: the folder's name is
    // the last component of the newest change's parent.
    const ZrFsEvent& newest = *m_queue.front();
    const std::wstring& path = newest.hasDestination() ? newest.dst : newest.src;
    const size_t slash = path.rfind(kConsolidatorSeparator);
    if (slash != std::wstring::npos) {
      const std::wstring name = consolidatorLastName(path.substr(0, slash));
      if (name == m_statusDirectory) return;
      m_statusDirectory = name;
    }
  }
  work.postStatus = true;
  work.statusText = m_statusDirectory;
}

void ZrFsEventConsolidator::finish(Work& work) {
  for (const auto& [level, line] : work.lines) ZR_LOG(consolidatorLog(), level, line);
  work.lines.clear();
  if (work.postStatus) {
    work.postStatus = false;
    ZrPlatformEventManager::instance()->postEvent(new ZrFileSystemWatchEvent(work.statusText));
  }
}

void ZrFsEventConsolidator::dequeue() {
  Work work;
  m_lock.lock();
  // A run that begins after release delivers nothing: release does not
  // wait for it behind the route.
  if (m_released) {
    m_lock.unlock();
    return;
  }
  m_running = true;
  const int64_t cutoff = m_timer.clock().wallMillis() - m_threshold;
  int count = 1;
  while (!m_queue.empty() && m_queue.back()->time <= cutoff) {
    std::unique_ptr<ZrFsEvent> event = std::move(m_queue.back());
    m_queue.pop_back();
    // What a folder's add took in is listed by the engine from now on, and
    // a folder's move is the engine's.
    if (m_queue.empty()) {
      m_takenIn.clear();
      m_movesFromUnknown.clear();
      m_movesOntoRecords.clear();
    } else if (event->kind() == ZrFsEvent::kAdd) {
      forgetTakenIn(event->dst);
    } else if (event->kind() == ZrFsEvent::kMove) {
      rememberMoveSource(*event, false);
      rememberMoveOntoRecord(*event, false);
    }
    // The folders excluded after the event: whether they cover its sides
    // is worked out without the lock (placing a path asks the disk manager).
    std::vector<ZrFsFilePath> covering;
    if (!m_tempFilter.empty()) {
      const auto younger = m_tempFilter.upper_bound(event->time);
      for (auto it = younger; it != m_tempFilter.end(); ++it) covering.push_back(it->second.path);
      // Entries older than a dequeued event are done with.
      m_tempFilter.erase(m_tempFilter.begin(), younger);
    }
    m_lock.unlock();
    finish(work);
    bool dropped = false;
    if (!covering.empty()) {
      bool sourceCovered = !event->hasSource();
      bool destinationCovered = !event->hasDestination();
      const ZrFsFilePath source = sourceCovered ? ZrFsFilePath() : ZrFsFilePath(event->src, m_disks);
      const ZrFsFilePath destination = destinationCovered ? ZrFsFilePath() : ZrFsFilePath(event->dst, m_disks);
      for (const ZrFsFilePath& folder : covering) {
        if (!sourceCovered && folder.isPathPrefixOf(source)) sourceCovered = true;
        if (!destinationCovered && folder.isPathPrefixOf(destination)) destinationCovered = true;
        if (sourceCovered && destinationCovered) break;
      }
      dropped = event->dropSides(sourceCovered, destinationCovered);
      if (dropped) ZR_LOG(consolidatorLog(), ZR_LOG_DEBUG2, L"filtering event matched in temp filter: " << *event);
    }
    if (!dropped) {
      ZR_LOG(consolidatorLog(), ZR_LOG_DEBUG2, L"sending consolidated event: " << *event);
      m_route(*event, m_listener, *this);
    }
    event.reset();
    m_lock.lock();
    if (++count > kMaxEventsPerRun) break;
  }
  m_running = false;
  m_scheduled = false;
  scheduleDequeue(work);
  m_lock.unlock();
  finish(work);
}

// ---------------------------------------------------------------- temporary filter, state

void ZrFsEventConsolidator::addTempFilter(const ZrFsFilePath& path) {
  // The full path is only for the dump; it is read before the lock.
  TempFilterEntry entry{path, path.getPath(m_disks)};
  ZrMutexLock lock(m_lock);
  m_tempFilter.emplace(m_timer.clock().wallMillis(), std::move(entry));
}

std::wstring ZrFsEventConsolidator::queueTextLocked() const {
  std::wostringstream text;
  bool first = true;
  for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
    if (!first) text << L"; ";
    first = false;
    text << **it;
  }
  return text.str();
}

int64_t ZrFsEventConsolidator::threshold() {
  ZrMutexLock lock(m_lock);
  return m_threshold;
}

bool ZrFsEventConsolidator::isScheduled() {
  ZrMutexLock lock(m_lock);
  return m_scheduled;
}

std::vector<std::wstring> ZrFsEventConsolidator::queuedEvents() {
  ZrMutexLock lock(m_lock);
  std::vector<std::wstring> events;
  for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
    std::wostringstream text;
    text << **it;
    events.push_back(text.str());
  }
  return events;
}

std::unordered_set<std::wstring> ZrFsEventConsolidator::queuedPathsBelow(const std::wstring& folder) {
  const std::wstring prefix = folder + L"/";
  const auto below = [&prefix](const std::wstring& path) { return path.compare(0, prefix.size(), prefix) == 0; };
  std::unordered_set<std::wstring> paths;
  ZrMutexLock lock(m_lock);
  for (const auto& event : m_queue) {
    if (event->hasSource() && below(event->src)) paths.insert(event->src);
    if (event->hasDestination() && below(event->dst)) paths.insert(event->dst);
  }
  return paths;
}

void ZrFsEventConsolidator::followMove(const std::wstring& from, const std::wstring& to) {
  if (from.empty() || from == to) return;
  Work work;
  {
    ZrMutexLock lock(m_lock);
    expireMoves(work);
    repathQueued(from, to, work);
    // Read before this, the move had what was queued follow it then, and
    // what came after it was made after it.
    const auto seen = std::find_if(m_movesSeenFirst.begin(), m_movesSeenFirst.end(),
                                   [&](const FollowedMove& move) { return move.from == from && move.to == to; });
    if (seen != m_movesSeenFirst.end()) {
      m_movesSeenFirst.erase(seen);
    } else {
      m_followedMoves.push_back(FollowedMove{from, to, m_timer.clock().wallMillis(), ++m_movesFollowed});
      m_followingMoves.store(true, std::memory_order_relaxed);
    }
  }
  finish(work);
}

void ZrFsEventConsolidator::ownMoveSeen(const std::wstring& from, const std::wstring& to) {
  if (from.empty() || from == to) return;
  Work work;
  {
    ZrMutexLock lock(m_lock);
    const auto seen = std::find_if(m_followedMoves.begin(), m_followedMoves.end(), [&](const FollowedMove& move) {
      return move.from == from && (to.empty() || move.to == to);
    });
    if (seen != m_followedMoves.end()) {
      m_followedMoves.erase(m_followedMoves.begin(), std::next(seen));
      m_followingMoves.store(!m_followedMoves.empty(), std::memory_order_relaxed);
    } else if (!to.empty()) {
      repathQueued(from, to, work);
      expireMoves(work);
      if (m_movesSeenFirst.size() >= kMaxMovesSeenFirst) m_movesSeenFirst.pop_front();
      m_movesSeenFirst.push_back(FollowedMove{from, to, m_timer.clock().wallMillis(), 0});
    }
  }
  finish(work);
}

void ZrFsEventConsolidator::followDroppedMove(const std::wstring& from, const std::wstring& to) {
  followUntilLeaving(from, to, false, L"re-pathed queued event after a dropped move: ");
}

void ZrFsEventConsolidator::followFoundMove(const std::wstring& from, const std::wstring& to) {
  followUntilLeaving(from, to, true, L"re-pathed queued event after a found move: ");
}

void ZrFsEventConsolidator::followUntilLeaving(const std::wstring& from, const std::wstring& to, bool leavingQueued,
                                               const wchar_t* line) {
  if (from.empty() || to.empty() || from == to) return;
  Work work;
  {
    ZrMutexLock lock(m_lock);
    // The first queued delete or move of from (or of a folder above it),
    // oldest first (the queue holds the newest at its front), is where the
    // item left.
    const auto leaves = [&from](const std::unique_ptr<ZrFsEvent>& event) {
      return (event->kind() == ZrFsEvent::kDelete || event->kind() == ZrFsEvent::kMove) &&
             (event->src == from || consolidatorBelow(from, event->src));
    };
    const auto left = std::find_if(m_queue.rbegin(), m_queue.rend(), leaves);
    if (!leavingQueued || left != m_queue.rend()) {
      for (auto it = m_queue.rbegin(); it != left; ++it) {
        if (consolidatorRepath(**it, from, to)) ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG1, line << **it);
      }
    }
  }
  finish(work);
}

void ZrFsEventConsolidator::repathQueued(const std::wstring& from, const std::wstring& to, Work& work) {
  for (const auto& event : m_queue) {
    if (consolidatorRepath(*event, from, to)) {
      ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG1, L"re-pathed queued event: " << *event);
    }
  }
}

void ZrFsEventConsolidator::expireMoves(Work& work) {
  if (m_followedMoves.empty() && m_movesSeenFirst.empty()) return;
  const int64_t now = m_timer.clock().wallMillis();
  while (!m_followedMoves.empty() && now - m_followedMoves.front().time > kMaxFollowWait) {
    const FollowedMove& move = m_followedMoves.front();
    ZR_CONSOLIDATOR_LOG(
        work, ZR_LOG_INFO,
        L"the engine's move of \"" << move.from << L"\" to \"" << move.to << L"\" was never seen: no longer followed");
    m_followedMoves.pop_front();
  }
  while (!m_movesSeenFirst.empty() && now - m_movesSeenFirst.front().time > kMaxFollowWait) {
    m_movesSeenFirst.pop_front();
  }
  m_followingMoves.store(!m_followedMoves.empty(), std::memory_order_relaxed);
}

uint64_t ZrFsEventConsolidator::applyFollowedMoves(ZrFsEvent& event, uint64_t after, Work& work) {
  if (m_followedMoves.empty()) return m_movesFollowed;
  expireMoves(work);
  bool moved = false;
  for (const FollowedMove& move : m_followedMoves) {
    if (move.number > after) moved = consolidatorRepath(event, move.from, move.to) || moved;
  }
  if (moved) ZR_CONSOLIDATOR_LOG(work, ZR_LOG_DEBUG1, L"re-pathed event made before the engine's move: " << event);
  return m_movesFollowed;
}

void ZrFsEventConsolidator::dump(ZrAuditDump& dump) {
  // A copy taken under the lock is written after it.
  struct Copy {
    int64_t threshold;
    int64_t lastEnqueue;
    bool scheduled;
    std::vector<ZrFsEvent> events;
    std::vector<std::pair<int64_t, std::wstring>> filter;
    std::wstring statusDirectory;
    int64_t statusTime;
  } copy;
  {
    ZrMutexLock lock(m_lock);
    copy.threshold = m_threshold;
    copy.lastEnqueue = m_lastEnqueue;
    copy.scheduled = m_scheduled;
    for (const auto& event : m_queue) copy.events.push_back(*event);
    for (const auto& [time, entry] : m_tempFilter) copy.filter.emplace_back(time, entry.text);
    copy.statusDirectory = m_statusDirectory;
    copy.statusTime = m_statusTime;
  }
  dump.startElement(L"consolidator");
  dump.writeAttribute(L"threshold", copy.threshold);
  dump.writeAttribute(L"last_enqeue", consolidatorTime(copy.lastEnqueue));
  if (!copy.scheduled) dump.writeAttribute(L"scheduled", false);
  if (!copy.events.empty()) {
    dump.startElement(L"queue");
    dump.writeAttribute(L"size", static_cast<uint64_t>(copy.events.size()));
    for (const ZrFsEvent& event : copy.events) event.dump(dump);
    dump.endElement();
  }
  if (!copy.filter.empty()) {
    dump.startElement(L"tempfilter");
    dump.writeAttribute(L"size", static_cast<uint64_t>(copy.filter.size()));
    for (const auto& [time, text] : copy.filter) {
      dump.startElement(L"dir");
      dump.writeAttribute(L"path", text);
      dump.writeAttribute(L"time", consolidatorTime(time));
      dump.endElement();
    }
    dump.endElement();
  }
  if (copy.statusTime != 0) {
    dump.startElement(L"status");
    dump.writeAttribute(L"dir", copy.statusDirectory);
    dump.writeAttribute(L"latest_update", consolidatorTime(copy.statusTime));
    dump.endElement();
  }
  dump.endElement();
}

#undef ZR_RULE_LOG
#undef ZR_CONSOLIDATOR_LOG_LOC
#undef ZR_CONSOLIDATOR_LOG
