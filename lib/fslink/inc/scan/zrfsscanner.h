#pragma once
// ZrFsScanner: lists local folders in the background so that the sync
// engine can compare what is on disk with what it knows. Folders come from
// the engine's handlers, the roots manager, the monitors that lost changes
// and the engine's reconciliation of each scanned sub-folder (which
// schedules that sub-folder in turn, so a tree is walked one folder per
// task).
//
// - The queue coalesces: a folder whose ancestor (or itself) is due is not
//   queued again; queuing an ancestor drops its due descendants. Due
//   folders are keyed by their virtual path in a path trie of 16-bit
//   sequence numbers; a list keeps the order of scheduling and may hold
//   entries cancelled or superseded since, which are skipped.
// - One folder per task on a serial group of the "fs" pool: every entry
//   that is neither masked out by name nor excluded, and can be opened, is
//   handed with its own status to the reconciliator. Symbolic links are not
//   followed: a link is handed as what it is, never listed through.
// - Each folder's scan is announced as ZrFolderScannedEvent (0 at the
//   start, 1 at the end) and its progress as "fs_scan" (the folder's name,
//   at most every 256 ms; an empty name once idle).
// - When the queue runs empty, one queued reconciliation request runs: a
//   query for unreconciled files (which supersedes every other request) or
//   the reconciliation of a mounted disk.
//
// Loggers "fs.scanner" (scans, scheduling, guard), "fs.scanner.queue"
// (the queue), "fs.watcher" (names masked out) and "fs.fileutilities"
// (entries handed on). Lines built under the guard are written after it is
// released.
//
// Thread safety: scheduleScan, cancelScan, the requests and the look-ups
// come from any thread (the engine's handlers, the roots manager, the
// reconciliator inside a scan, the exclusion trie under its own lock: the
// trie's lock, then the guard, never the reverse). One plain guard
// serialises the queue and the state; no reconciliator, mask, engine or
// event call is made under it, so the reconciliator may schedule scans
// from within its calls. Tasks are guarded by a weak handle: the destructor
// waits for a running one and the later ones do nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/zrfsscanscheduler.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"
#include "trie/zrtrie.h"

class ZrAuditDump;
class ZrFsDiskManager;
class ZrFsEngineServices;
class ZrFsMask;
class ZrFsReconciliator;
class ZrTaskManager;

class ZrFsScanner : public ZrFsScanScheduler {
 public:
  // Least time between two progress events while folders are scanned.
  static constexpr int64_t kStatusInterval = 256;
  // The sequence numbers of the queue: 1 to 65535, then 1 again.
  static constexpr uint16_t kFirstSequence = 1;
  static constexpr uint16_t kNoSequence = 0;

  // Kinds of reconciliation request.
  enum class RequestKind : int { kQueryUnreconciled = 0, kMountedDisk = 1 };

  // The reconciliator is owned; the engine's services, the pool and the
  // disk manager (the process's when null) are not and outlive the scanner.
  // The task group is made, not started.
  ZrFsScanner(std::unique_ptr<ZrFsReconciliator> reconciliator, ZrFsEngineServices* services, ZrTaskManager* fsPool,
              ZrFsDiskManager* disks = nullptr);
  // Waits for a running task; queued ones are dropped.
  ~ZrFsScanner() override;
  ZrFsScanner(const ZrFsScanner&) = delete;
  ZrFsScanner& operator=(const ZrFsScanner&) = delete;

  // The exclusions of scanned folders (the watcher); set before start, not
  // owned. Without one nothing is excluded.
  void setMask(ZrFsMask* mask) ZR_EXCLUDES(m_lock);

  // Starts scanning what is queued and what comes.
  void start() ZR_EXCLUDES(m_lock);
  // Stops for good: the folder being scanned hands on no more entries and
  // nothing queued runs (the engine is stopping; its next start's
  // reconciliation finds what was not scanned). Does not wait.
  void stop() ZR_EXCLUDES(m_lock);

  // ZrFsScanScheduler. Queues a folder (nothing when it or an ancestor is
  // due); drops a folder and every folder due below it. The scan going on
  // hands on nothing more at or below a cancelled folder, and what its
  // reconciliation schedules there is not queued: it took the folder's
  // exclusions before the cancel.
  void scheduleScan(const ZrFsFilePath& path) override ZR_EXCLUDES(m_lock);
  void cancelScan(const ZrFsFilePath& path) override ZR_EXCLUDES(m_lock);
  // Whether the folder or a folder below it is due.
  bool isScanScheduled(const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // Whether the folder itself is due.
  bool isQueued(const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // Whether a folder is due (before a stop) or a scan task is posted or
  // running.
  bool isScanning() ZR_EXCLUDES(m_lock);

  // Queues a query for unreconciled files unless one is queued.
  void requestUnreconciledQuery() ZR_EXCLUDES(m_lock);
  // Queues the reconciliation of a mounted disk (its volume root) unless
  // the same is queued; only while running.
  void requestMountedDiskReconcile(const ZrFsFilePath& volumeRoot) ZR_EXCLUDES(m_lock);

  // Element "scanner" with "running" (only as 0), "scan_scheduled" and
  // "query_unreconcile"; the queue ("scanqueue" with its trie and list) and
  // the status ("status") when they hold something.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

 private:
  struct Work;
  struct Request {
    RequestKind kind;
    ZrFsFilePath volume;
    bool operator==(const Request& other) const { return kind == other.kind && volume == other.volume; }
  };

  // Queues a folder; fromScan for the scanner's own scheduling of a synced
  // root inside an excluded folder, which a cancel does not hold back.
  void schedule(const ZrFsFilePath& path, bool fromScan) ZR_EXCLUDES(m_lock);
  // The queue; key is the folder's virtual path. push answers whether the
  // folder was queued.
  bool push(const ZrFsFilePath& path, const std::wstring& key, Work& work) ZR_REQUIRES(m_lock);
  // Whether key is at or below a folder cancelled while the scan going on
  // runs.
  bool cancelledInScan(const std::wstring& key) const ZR_REQUIRES(m_lock);
  // The next due folder; false when none is due.
  bool pop(ZrFsFilePath& path, Work& work) ZR_REQUIRES(m_lock);
  void prune(const std::wstring& key, Work& work) ZR_REQUIRES(m_lock);
  std::wstring trieText() const ZR_REQUIRES(m_lock);

  // Posts the scan task, or when nothing is due one request; decides the
  // status to post.
  void scheduleNext(Work& work) ZR_REQUIRES(m_lock);
  void postStatus(bool idle, Work& work) ZR_REQUIRES(m_lock);
  void processReconcileRequests() ZR_REQUIRES(m_lock);
  void addRequest(Request request) ZR_REQUIRES(m_lock);
  // Writes the lines and posts the events collected; the guard released.
  void finish(Work& work) ZR_EXCLUDES(m_lock);

  // The tasks.
  void scanNext() ZR_EXCLUDES(m_lock);
  void scanFolder(const std::wstring& text, const ZrFsFilePath& folder, ZrFsMask* mask) ZR_EXCLUDES(m_lock);
  void runRequest(const Request& request) ZR_EXCLUDES(m_lock);
  void postTask(void (ZrFsScanner::*task)()) ZR_REQUIRES(m_lock);

  const std::unique_ptr<ZrFsReconciliator> m_reconciliator;
  ZrFsEngineServices* const m_services;
  ZrFsDiskManager* const m_disks;
  ZrWeakAnchor m_anchor;
  const ZrTaskGroupPtr m_group;

  ZrMutex m_lock;
  ZrFsMask* m_mask ZR_GUARDED_BY(m_lock) = nullptr;
  // Each folder with its key, in the order of scheduling.
  std::deque<std::pair<ZrFsFilePath, std::wstring>> m_list ZR_GUARDED_BY(m_lock);
  ZrTrie<uint16_t> m_due ZR_GUARDED_BY(m_lock){kNoSequence};
  uint16_t m_sequence ZR_GUARDED_BY(m_lock) = kFirstSequence;
  std::deque<Request> m_requests ZR_GUARDED_BY(m_lock);
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  // Read by the scan going on without the lock.
  std::atomic<bool> m_stopped{false};
  bool m_scanScheduled ZR_GUARDED_BY(m_lock) = false;
  // The thread of the scan going on (none when no folder is scanned), and
  // the keys cancelled since it began.
  std::thread::id m_scanThread ZR_GUARDED_BY(m_lock);
  std::vector<std::wstring> m_cancelledInScan ZR_GUARDED_BY(m_lock);
  // Set with the first of them: the scan then looks at its entries.
  std::atomic<bool> m_scanCancelled{false};
  // Keeps mounted-disk requests out; nothing sets it yet.
  bool m_queryUnreconcile ZR_GUARDED_BY(m_lock) = false;
  std::wstring m_statusFolder ZR_GUARDED_BY(m_lock);
  int64_t m_statusTime ZR_GUARDED_BY(m_lock) = 0;
};
