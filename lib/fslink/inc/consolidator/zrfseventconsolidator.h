#pragma once
// ZrFsEventConsolidator: the event queue of one watched volume. Filtered
// events (full paths) wait in it for a short, adaptive delay, and each new
// event is merged with the queued ones by a fixed table of rules ("Add X +
// Delete X = noop", "Move X Y + Move Y Z = Move X Z" ...), so that a burst
// of changes reaches the sync engine as the fewest operations with the same
// end result. An event that has waited long enough is dequeued on the sync
// engine's "fs" pool and handed to the route (the watcher's
// ZrFsWatcher::handleFsEvent) with the engine's listener.
//
// - The delay (threshold) starts at 500 ms and stays between 500 and
//   2000 ms: events closer together than it raise it by 250 ms, a gap
//   between one and two thresholds halves it, a longer pause resets it.
// - A new event is compared with at most the 12 newest queued events; a
//   dequeue run delivers at most 15, the next run follows at once when more
//   are due.
// - Folders that were just excluded (addTempFilter) hide the queued events
//   below them that are older than their exclusion.
// - A queued add of a path the engine already holds a record of (a scan
//   handed the new file on while the watcher's event was on its way) is
//   taken for an edit when a delete or move of that path follows: the
//   delete or move then reaches the engine instead of cancelling the add
//   ("Add X + Delete X = Delete X", "Add X + Move X Y = Move+Edit X Y"),
//   so the engine's record of X does not outlive the file. So is one below
//   the destination of an older queued move (a file saved through a
//   temporary name in a folder just renamed), whose record the engine
//   holds at that path once the move reaches it. The engine is
//   asked (the known test) before the lock is taken.
// - A delete and a later add of a file at its name become an edit of the
//   file ("Delete X + Add X = Add+Edit X", an editor's save), unless the
//   engine's record of X is a folder's: the folder replaced by a file stays
//   a delete and an add, so that no later merge (a move of the file, say)
//   takes the folder's record along as the file's.
// - A delete and a later add of its name in another folder become one
//   move ("Delete P/X + Add Q/X = Move+Edit P/X Q/X"), which goes out
//   where the add was; not when an event in between names P/X, an item
//   below it or a folder above it (a folder above P/X moved, after which
//   P/X names nothing the engine knows; a new item made at P/X, whose
//   record the move would carry away).
// - A queued move merged with a later edit or move of its new name goes
//   out where the later event is ("Move X Y + Edit Y = Move+Edit X Y",
//   "Move X Y + Move Y Z = Move X Z"); not when an event in between names
//   X or Y (the path, an item below it or a folder above it): after a
//   folder's move above X the merged move would name a source the engine
//   no longer knows, and what it derives (the delete of X, from an earlier
//   delete of Y) would be lost; after another file's move onto X it would
//   reach the engine second, which would then take the two moves for one
//   of the other file to Z and never hear of the change at X. The later
//   event then stays apart. Nor when the move was onto a name the engine
//   held a record of (a file renamed over another: the engine takes it for
//   an edit of the file replaced), whose later move, move back or delete
//   stays apart from it: merged, the engine would hear of the moved file
//   alone and keep the replaced one's record at a name that holds nothing.
//   Those moves are remembered (at most kMaxMovesOntoRecords) while they
//   wait, and follow a move of their folder.
// - An add of X/Y that the add of the new folder X would take in pairs
//   with an earlier delete of a P/Y instead, as one move after X's add
//   ("Delete P/Y + Add X + Add X/Y = Add X + Move+Edit P/Y X/Y": a file
//   moved into a folder renamed before its watch came, whose delete would
//   otherwise reach the engine before X's listing finds the file). Not past
//   an event that names P/Y, an item below it or a folder above it, nor
//   when the engine holds a record of X/Y by its add (a scan took it up):
//   it is an item of its own then, not P/Y moved there.
// - So does the delete of a file P/Y the engine knows that comes after the
//   add of X took the file X/Y in ("Add X + Add X/Y + Delete P/Y = Add X +
//   Move+Edit P/Y X/Y": the folder's listing found the file before the
//   delete of its old name came); not past an event that names P/Y or X/Y,
//   nor when the engine holds a record of X/Y by the delete (a scan took
//   it up): it is a file of its own then, not P/Y moved there.
//   The items taken in that are not folders are remembered (at most
//   kMaxTakenIn) while their folder's add waits.
// - An add of Y/Z below the queued move of a folder X to Y pairs so with an
//   earlier delete of a P/Z when the engine held no record of X as the move
//   was queued ("Delete P/Z + Move X Y + Add Y/Z = Move X Y + Move+Edit
//   P/Z Y/Z"): the folder's add went out alone and was dropped (the folder
//   gone from its name by then), the engine takes the move for the folder's
//   add, and Y/Z comes from the listing of the folder the watcher never
//   watched at its first name. Those moves are remembered (at most
//   kMaxMovesFromUnknown) while they wait.
// - A file or folder the engine moves itself takes the queued events of it
//   and below it to its new place as the move is made (followMove), and
//   those queued until the watcher reads the move (made before it) as they
//   come; a later move applies after it, so an item moved away and back
//   keeps its events where it is.
// - The folder of the newest queued change is published as "fs_watch"
//   (at most every 256 ms, only when it changes; an empty name when idle).
//
// Time comes from the project clock (ZrClock): event times and the
// threshold are wall-clock milliseconds, the delays run on a ZrDueTaskTimer,
// so tests move time by hand.
//
// Logger "fs.event.consolidator". Lines are built under the lock and written
// after it is released.
//
// Thread safety: enqueue and addTempFilter from any thread (the monitor's
// read task, the thread changing the exclusions); dequeue runs on the serial
// group on the "fs" pool, one at a time, and route the events without the
// lock, in queue order. One plain lock guards the queue, the temporary
// filter, the times and the threshold; the exclusion trie may hold its own
// lock when it calls addTempFilter (trie, then consolidator). Whether an
// added path is a folder is read from the disk before the lock is taken.
//
// Destruction: an owner that deletes the consolidator directly must not do
// so from within its route (the destructor waits for a running dequeue
// run). release() is for owners that may be called from a route: it stops
// the dequeue runs and deletes the consolidator at once when no run is
// going, else on its own serial group once the run has ended. So nothing
// is left behind for a pool that is stopped or was never started.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"

class ZrAuditDump;
class ZrFsDiskManager;
class ZrFsEvent;
class ZrFsWatcherListener;
class ZrTaskManager;

class ZrFsEventConsolidator {
 public:
  // Hands one consolidated event into the sync engine; does not take it.
  // The queue it came from is given for the calls the routing may make of
  // it (followDroppedMove); its lock is not held.
  using Route =
      std::function<void(const ZrFsEvent& event, ZrFsWatcherListener* listener, ZrFsEventConsolidator& queue)>;
  // What the engine holds a record of at the full path.
  enum class Known { kNothing, kFile, kFolder };
  using KnownTest = std::function<Known(const std::wstring& fullPath)>;

  static constexpr int64_t kMinThreshold = 500;
  static constexpr int64_t kMaxThreshold = 2000;
  static constexpr int64_t kThresholdStep = 250;
  // Queued events a new one is compared with.
  static constexpr int kMaxRuleDepth = 12;
  // Events delivered by one dequeue run.
  static constexpr int kMaxEventsPerRun = 15;
  // Items taken in by queued folder adds that are remembered.
  static constexpr size_t kMaxTakenIn = 64;
  // Queued moves from a path the engine has no record of that are
  // remembered.
  static constexpr size_t kMaxMovesFromUnknown = 64;
  // Queued moves onto a path the engine holds a record of that are
  // remembered.
  static constexpr size_t kMaxMovesOntoRecords = 64;
  // Least time between two "fs_watch" posts while events flow.
  static constexpr int64_t kStatusInterval = 256;
  // How long a move the engine made is followed while the watcher has not
  // read it, in milliseconds (as long as its expected events wait).
  static constexpr int64_t kMaxFollowWait = 60000;
  // Moves read before their mover said it had made them that are
  // remembered (as long as kMaxFollowWait).
  static constexpr size_t kMaxMovesSeenFirst = 64;

  // The disk manager (the process's when null) places the folders of the
  // temporary filter. The listener is not owned. Without a known test every
  // queued add is taken for a path the engine does not know.
  ZrFsEventConsolidator(ZrFsWatcherListener* listener, ZrTaskManager* fsPool, Route route,
                        ZrFsDiskManager* disks = nullptr, KnownTest known = {});
  // Stops the dequeue runs (waiting for one that runs) and discards the
  // queued events, undelivered.
  ~ZrFsEventConsolidator();
  ZrFsEventConsolidator(const ZrFsEventConsolidator&) = delete;
  ZrFsEventConsolidator& operator=(const ZrFsEventConsolidator&) = delete;

  // Stops posting dequeue runs, cancels the queued ones and deletes the
  // consolidator: at once when no run is going, else on its serial group
  // once the running one has ended. Safe from within the route; never
  // waits behind the route.
  static void release(std::unique_ptr<ZrFsEventConsolidator> consolidator);

  // Takes an event with full paths, merges it into the queue and schedules
  // its delivery.
  void enqueue(std::unique_ptr<ZrFsEvent> event) ZR_EXCLUDES(m_lock);
  // Records a folder that has just been excluded: queued events below it
  // that are older than now are dropped when they are dequeued.
  void addTempFilter(const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // Element "consolidator" with the threshold, the queue, the temporary
  // filter and the last status.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // The current delay in milliseconds.
  int64_t threshold() ZR_EXCLUDES(m_lock);
  // The queued events, printed, oldest first.
  std::vector<std::wstring> queuedEvents() ZR_EXCLUDES(m_lock);
  // The sources and destinations of the queued events that lie below the
  // folder (full text).
  std::unordered_set<std::wstring> queuedPathsBelow(const std::wstring& folder) ZR_EXCLUDES(m_lock);
  // The engine has just moved a file or folder itself (full texts), its
  // records gone with it: the queued events of it and below its old place
  // are re-pathed to the new one now, before the engine takes the next, and
  // so is every event queued after this until the watcher reads the move
  // (made before it, read after it). Each later move applies after the
  // earlier ones, so a folder moved away and back leaves its events where
  // it is. A move not seen within kMaxFollowWait is forgotten; one the
  // watcher has read already (just before this) is not followed.
  void followMove(const std::wstring& from, const std::wstring& to) ZR_EXCLUDES(m_lock);
  // The watcher has read the engine's own move of from to to (dropped as
  // expected; to empty when it came as the delete of from alone): what
  // comes after it was made after it. A move followed is forgotten, with
  // those followed before it; one not followed (its mover did not say, or
  // not yet) re-paths the queued events of it and below its old place to
  // the new one now, where the engine's records went, and is remembered
  // as read for a followMove that comes after it.
  void ownMoveSeen(const std::wstring& from, const std::wstring& to) ZR_EXCLUDES(m_lock);
  // The watcher dropped a move of an item to `from` (full texts) that found
  // nothing there, the item back at `to`, its old place, by its file id and
  // birth time: the engine's records stayed at `to`. The events queued since
  // that name `from` or a path below it, up to the first that moves or
  // deletes `from` (or a folder above it), are of the item while it was
  // there, and take `to`; from that one on they are of what came there
  // later. Called while the dropped move is routed (the lock not held).
  void followDroppedMove(const std::wstring& from, const std::wstring& to) ZR_EXCLUDES(m_lock);
  // A listing found a file or folder the engine knew at from (full texts)
  // at to by its file id, and the engine moved its records there: the user
  // moved it while its older changes still wait here. The queued events of
  // it and below its old place from before it left follow it; from the
  // first queued delete or move of from (or of a folder above it) on, they
  // are of what came to that place since; with none queued, the item left
  // before all of them (while the engine was not running) and none follows.
  void followFoundMove(const std::wstring& from, const std::wstring& to) ZR_EXCLUDES(m_lock);
  // Whether a dequeue run is posted or running.
  bool isScheduled() ZR_EXCLUDES(m_lock);

 private:
  using Queue = std::list<std::unique_ptr<ZrFsEvent>>;
  using Position = Queue::iterator;
  // What the disk said of an added path, read before the lock.
  enum class AddTarget { kUnknown, kFile, kDirectory };
  struct Work;
  using Rule = int (ZrFsEventConsolidator::*)(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work);
  struct TempFilterEntry {
    ZrFsFilePath path;
    // The folder's full path, for the dump.
    std::wstring text;
  };

  static const Rule kRules[16];

  void adaptThreshold(int64_t now) ZR_REQUIRES(m_lock);
  void applyRules(std::unique_ptr<ZrFsEvent> n, Position start, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  // Posts a dequeue run unless one is posted; decides the status to publish.
  void scheduleDequeue(Work& work) ZR_REQUIRES(m_lock);
  void decideStatus(bool idle, Work& work) ZR_REQUIRES(m_lock);
  // Writes the collected lines and posts the status decided; lock released.
  void finish(Work& work) ZR_EXCLUDES(m_lock);
  void dequeue() ZR_EXCLUDES(m_lock);
  // Whether the temporary filter empties the event (one side may go).
  bool applyTempFilter(ZrFsEvent& event, Work& work) ZR_REQUIRES(m_lock);
  std::wstring queueTextLocked() const ZR_REQUIRES(m_lock);

  // The sixteen rules, by (queued kind, new kind).
  int editEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int editDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int editAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int editMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int deleteEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int deleteDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int deleteAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int deleteMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int addEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int addDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int addAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int addMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  // Makes added (an item of the new folder whose add, or move from a path
  // the engine does not know, is at folderAdd) the move from the queued
  // delete of its name, which goes; false when there is none it may pair
  // with. rule is the rule's text for the log.
  bool pairWithDeleteOfName(Position folderAdd, ZrFsEvent& added, const wchar_t* rule, Work& work) ZR_REQUIRES(m_lock);
  // Makes the delete n the move to a file of the same name the queued
  // folder add at q took in, queued right after that add; false when it may
  // not.
  bool pairWithTakenIn(Position q, std::unique_ptr<ZrFsEvent>& n, Work& work) ZR_REQUIRES(m_lock);
  // Forgets the items taken in at or below path.
  void forgetTakenIn(const std::wstring& path) ZR_REQUIRES(m_lock);
  // Remembers the move as one from a path the engine holds no record of,
  // or forgets it (unknown false).
  void rememberMoveSource(const ZrFsEvent& move, bool unknown) ZR_REQUIRES(m_lock);
  // Whether the event is a move remembered so.
  bool isMoveFromUnknownSource(const ZrFsEvent& event) const ZR_REQUIRES(m_lock);
  // Remembers the move as one onto a path the engine held a record of, or
  // forgets it (onto false).
  void rememberMoveOntoRecord(const ZrFsEvent& move, bool onto) ZR_REQUIRES(m_lock);
  // Whether the event is a move remembered so.
  bool isMoveOntoRecord(const ZrFsEvent& event) const ZR_REQUIRES(m_lock);
  // A new event merged into the queued move's: it takes the move's source,
  // and the work learns whether the engine knew that source.
  void takeOverMoveSource(ZrFsEvent& queued, std::unique_ptr<ZrFsEvent>& n, Work& work) ZR_REQUIRES(m_lock);
  int moveEdit(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int moveDelete(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int moveAdd(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  int moveMove(Position& q, std::unique_ptr<ZrFsEvent>& n, AddTarget target, Work& work) ZR_REQUIRES(m_lock);
  // Moves the queued move at q (of an item into the folder n moves) into the
  // folder's new place, after n, and applies n to what is older; false when
  // it may not.
  bool carryIntoMovedFolder(Position& q, std::unique_ptr<ZrFsEvent>& n, Work& work) ZR_REQUIRES(m_lock);
  // Whether an event queued since q (newer than it) names path, an item
  // below it or a folder above it.
  bool namedSince(Position q, const std::wstring& path) ZR_REQUIRES(m_lock);
  // Whether a move queued before q (older than it) ends at path or at a
  // folder above it.
  bool isMovedThereBefore(Position q, const std::wstring& path) ZR_REQUIRES(m_lock);
  // Whether any queued move ends at path or at a folder above it.
  bool isMovedThereQueued(const std::wstring& path) ZR_REQUIRES(m_lock);
  // The name the engine knows the item at path by while the moves of
  // folders above it still wait here: path taken back through them, newest
  // first; empty when a change queued before such a move takes the item
  // away from the name, and path itself when no such move waits.
  std::wstring nameBeforeQueuedMoves(const std::wstring& path) ZR_EXCLUDES(m_lock);
  // Takes the queued event at q out of the queue (q moves to the next older
  // one) and gives it to the caller.
  std::unique_ptr<ZrFsEvent> detach(Position& q) ZR_REQUIRES(m_lock);
  // Re-paths the queued events of from and below it to to.
  void repathQueued(const std::wstring& from, const std::wstring& to, Work& work) ZR_REQUIRES(m_lock);
  // Re-paths to to the queued events of from and below it older than the
  // first queued delete or move of from or a folder above it; only when one
  // is queued if leavingQueued. line: what each re-pathed event is logged
  // after.
  void followUntilLeaving(const std::wstring& from, const std::wstring& to, bool leavingQueued, const wchar_t* line)
      ZR_EXCLUDES(m_lock);
  // Forgets the moves followed and seen first that were waited for too
  // long.
  void expireMoves(Work& work) ZR_REQUIRES(m_lock);
  // Re-paths the event by the moves followed after the first `after` of
  // them (counted since the consolidator was made), oldest first, having
  // forgotten those waited for too long; returns how many were followed.
  uint64_t applyFollowedMoves(ZrFsEvent& event, uint64_t after, Work& work) ZR_REQUIRES(m_lock);

  ZrFsWatcherListener* const m_listener;
  const Route m_route;
  ZrFsDiskManager* const m_disks;
  const KnownTest m_known;
  ZrWeakAnchor m_anchor;
  const ZrTaskGroupPtr m_group;
  ZrDueTaskTimer m_timer;

  ZrMutex m_lock;
  // Front newest, back oldest.
  Queue m_queue ZR_GUARDED_BY(m_lock);
  // The items (not folders) a queued folder add took in ("Add X + Add X/Y
  // = Add X") without a delete to pair with, oldest first.
  std::list<std::wstring> m_takenIn ZR_GUARDED_BY(m_lock);
  // The moves (source, destination) queued from a path the engine held no
  // record of, oldest first.
  std::list<std::pair<std::wstring, std::wstring>> m_movesFromUnknown ZR_GUARDED_BY(m_lock);
  // The moves queued onto a path the engine held a record of, oldest first.
  std::list<std::pair<std::wstring, std::wstring>> m_movesOntoRecords ZR_GUARDED_BY(m_lock);
  // The engine's own moves the watcher has not read yet, oldest first, and
  // how many were ever followed.
  struct FollowedMove {
    std::wstring from;
    std::wstring to;
    int64_t time;
    uint64_t number;
  };
  std::list<FollowedMove> m_followedMoves ZR_GUARDED_BY(m_lock);
  // The engine's own moves the watcher read before it was told of them,
  // oldest first (number unused).
  std::list<FollowedMove> m_movesSeenFirst ZR_GUARDED_BY(m_lock);
  uint64_t m_movesFollowed ZR_GUARDED_BY(m_lock) = 0;
  // Whether m_followedMoves holds any, read without the lock by enqueue
  // (which applies what it missed under the lock).
  std::atomic<bool> m_followingMoves{false};
  std::multimap<int64_t, TempFilterEntry> m_tempFilter ZR_GUARDED_BY(m_lock);
  bool m_scheduled ZR_GUARDED_BY(m_lock) = false;
  bool m_released ZR_GUARDED_BY(m_lock) = false;
  // A dequeue run is going (its route may be what releases the consolidator).
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  std::wstring m_statusDirectory ZR_GUARDED_BY(m_lock);
  int64_t m_statusTime ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_lastEnqueue ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_threshold ZR_GUARDED_BY(m_lock) = kMinThreshold;
};
