#pragma once
// ZrFsDownloadListener: the sync engine's one entry for bringing a remote
// file version into a synced folder. The engine's handlers of remote
// changes call scheduleDownload for a file group's newest version; the
// virtual drive calls downloadVirtualMappedFile to fetch one file on
// demand. The listener asks the file cache for every file key the version
// depends on (a ZrFileDependencySet, primary first) at a priority by size,
// keeps the request in its pending-download map (one entry per group) and
// receives the references on its callback group; when the set is complete
// it hands the download to a file releaser (ZrFileReleaser), which puts the
// file in place. It cancels downloads that became obsolete and those to a
// volume that was unmounted, tells the waiting progress listeners how each
// download ended (failed unless the file is in place with its record), and
// writes its state into the audit dump. A request the file cache refuses
// for a version the datastore's own copy of the group does not hold goes
// to the retry manager as an update of the group, handled again from that
// copy. A download that fails for now, which the file cache retries
// itself, keeps its entry and is asked for again at the entry's priority,
// so the retry's reference puts it in place; its listeners hear of the
// failure at once. A failure of a request made before the download's own
// (its entry gone meanwhile) ends nothing while the download's own request
// is still out or its references came. Lines go to "fs.download".
//
// The engine's manager makes one listener with the engine's context and
// keeps it for its whole life. The listener keeps the file keys it asked
// the file cache for and not yet received; its destruction withdraws them
// first, so the file cache (which outlives the engine) hands nothing to a
// listener that is gone.
//
// Thread safety: the file cache's callbacks run on the listener's serial
// group; the other operations on the engine's threads, the virtual drive's
// and the disk manager's notification thread. One plain lock guards the
// maps and is held only for the map operation itself, never across a call
// to the file cache, the database, a releaser or a progress listener. An
// entry's dependency set is used by one thread at a time: whoever works on
// it (attaching a reference, releasing, dumping) claims the entry under
// the lock first, and another thread that finds it claimed leaves the set
// alone; a reference that comes meanwhile waits in the entry and is handed
// on by the thread that gives the claim back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "download/zrfiledependencyset.h"
#include "download/zrfsdownloadcontext.h"
#include "dsid/zrdsid.h"
#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "watch/zrfsexpectedevents.h"

class ZrAuditDump;
class ZrConfigElement;
class ZrFileGroup;
class ZrFsFileDownloadProgressListener;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsDownloadListener : public ZrFileRefListener {
 public:
  class ZrFileReleaser;
  using DependencySet = ZrFileDependencySet<ZrFileRef>;
  using DependencySetPtr = std::shared_ptr<DependencySet>;
  using ProgressListeners = std::vector<ZrFsFileDownloadProgressListener*>;

  // scheduleDownload's results.
  static constexpr int kWaitForDependencies = 0;
  static constexpr int kDownloadRequested = 1;
  static constexpr int kAlreadyPending = 2;
  static constexpr int kScheduleFailed = 3;
  // scheduleDownload's onDemand value of an on-demand opener.
  static constexpr int kOnDemand = 1;

  // Priorities (larger is more urgent): 5/6, 2/3, 1/2 and 1/3 of INT32_MAX.
  static constexpr uint32_t kOnDemandPriority = 1789569705;
  static constexpr uint32_t kSmallFilePriority = 1431655764;
  static constexpr uint32_t kMediumFilePriority = 1073741823;
  static constexpr uint32_t kLargeFilePriority = 715827882;
  // The largest small and medium files, in bytes.
  static constexpr int64_t kSmallFileLimit = 131072;
  static constexpr int64_t kMediumFileLimit = 4194304;

  static constexpr wchar_t kConfigElement[] = L"download_listener";
  static constexpr wchar_t kDelayAttribute[] = L"delay";

  // Callbacks on a serial group of the context's callback manager; reads
  // the process's configuration and registers with the disk manager.
  explicit ZrFsDownloadListener(const ZrFsDownloadContext& context);
  // Leaves the disk manager, drops the callbacks not yet run (waiting for
  // one that runs), then the pending downloads with their references.
  ~ZrFsDownloadListener() override;

  // Reads "download_listener"/"delay" (seconds, default 0) from the root
  // (null: nothing changes).
  void readConfiguration(ZrConfigElement* root);
  int32_t getReleaseDelay() const { return m_releaseDelay.load(std::memory_order_relaxed); }

  // Brings the group's version key into its local file (see the results).
  int scheduleDownload(ZrFileGroup& group, const std::wstring& key, ZrFsFileDownloadProgressListener* listener,
                       int onDemand);
  // Downloads a file of a mapped folder on demand: true when the request
  // was placed or is pending already.
  bool downloadVirtualMappedFile(const ZrDsId& id, ZrFsFileDownloadProgressListener* listener);
  // Whether the version is cached already (then out and needsRelease are
  // set); false for a pruned version or one in no cache.
  bool getCachedReference(std::unique_ptr<ZrFileRef>& out, ZrFileGroup& group, const std::wstring& key,
                          bool& needsRelease);
  // Whether a download of the group is pending; set (may be null) takes
  // its dependency set.
  bool isDownloadPending(const ZrDsId& id, DependencySetPtr* set = nullptr) ZR_EXCLUDES(m_lock);
  // Cancels the group's download: the file cache's answer; false when none
  // was pending. The progress listeners are not told.
  bool cancelDownload(const ZrDsId& id, bool clearReconcileFlag) ZR_EXCLUDES(m_lock);
  // Whether the group's version is being put in place now (a releaser runs
  // on it): then the file is reported edited to the watcher once the
  // download ends, and compared with the record the release saved.
  bool recheckOncePlaced(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  // Whether a download of the group is pending at all: then the file is
  // reported edited once its entry goes, whatever ends it.
  bool recheckOnceEnded(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  // The releaser's report that the download of set ended; failed unless
  // the file is in place with its record. Nothing happens when the group's
  // entry is another download's by now (a newer version's).
  void downloadProcessingComplete(const ZrDsId& id, const DependencySetPtr& set, bool failed) ZR_EXCLUDES(m_lock);
  // Cancels every download whose destination lies on the volume.
  void cancelAllDownloadsToDrive(const std::wstring& volumeId) ZR_EXCLUDES(m_lock);
  // Element "pendingdownloads" with "size" and a "file" element (with the
  // dependency set) per entry.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // ZrFileRefListener, on the callback group.
  void handleReference(std::unique_ptr<ZrFileRef> ref) override;
  void handleError(std::unique_ptr<ZrObject> object, const wchar_t* message) override;

  // ---- The pending-download map ----
  bool findPendingDownload(const ZrDsId& id, DependencySetPtr& set, ProgressListeners& listeners) ZR_EXCLUDES(m_lock);
  // Adds (or replaces) the group's entry with the listener (may be null),
  // its versions asked for at priority.
  void addPendingDownload(const ZrDsId& id, ZrFsFileDownloadProgressListener* listener, DependencySetPtr set,
                          uint32_t priority) ZR_EXCLUDES(m_lock);
  // Removes the group's entry (with only, just when it holds that set).
  bool removePendingDownload(const ZrDsId& id, const DependencySetPtr* only = nullptr) ZR_EXCLUDES(m_lock);
  // Stores the reference in its download's set (it is deleted on every
  // other path): true when the set is complete.
  bool attachReference(std::unique_ptr<ZrFileRef> ref) ZR_EXCLUDES(m_lock);
  // Claims the entry when it holds the set (any set when set is null) and
  // is not claimed: true, with set filled.
  bool claimPendingDownload(const ZrDsId& id, DependencySetPtr& set) ZR_EXCLUDES(m_lock);
  // Gives the claim back when the entry still holds the set, then hands on
  // the reference that came while it was claimed.
  void unclaimPendingDownload(const ZrDsId& id, const DependencySetPtr& set) ZR_EXCLUDES(m_lock);

  // Whether version key a is newer than b: keys are "!" + origin + "_" +
  // counter; false for equal texts; true when the origins differ, a key
  // does not parse, or a's counter is not lower than b's.
  static bool isNewerVersion(const std::wstring& a, const std::wstring& b);

  const ZrFsDownloadContext& context() const { return m_context; }

  // How long the file a stopped release put in place may be gone from
  // there before it is taken for gone for good: longer than its move or
  // delete takes through the watcher, and at least one round of retries.
  static constexpr std::chrono::seconds kPlacedFileGoneWait{4};
  // Whether the group's file put in place by a stopped release has been
  // seen gone for kPlacedFileGoneWait (the first sighting is noted now);
  // forgetPlacedFileGone drops the note once the file is there or put in
  // place anew.
  bool isPlacedFileGoneLongEnough(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  void forgetPlacedFileGone(const ZrDsId& id) ZR_EXCLUDES(m_lock);

 private:
  class UnmountListener;
  struct PendingDownload {
    DependencySetPtr set;
    ProgressListeners listeners;
    // A thread works on the set.
    bool claimed = false;
    // The reference that came while the entry was claimed.
    std::unique_ptr<ZrFileRef> waiting;
    // A releaser puts the version in place.
    bool placing = false;
    // The file was seen changed while it was: it is reported edited when
    // the entry goes.
    bool recheck = false;
    // Every reference of the set came, or a releaser ran on it: the
    // download no longer waits on the file cache, and a failure it reports
    // for the version (of another request, made before) is not its end.
    bool answered = false;
    // The priority its versions are asked for at: an on-demand opener's
    // stays when the download is asked for again.
    uint32_t priority = kSmallFilePriority;
  };
  using PendingMap = std::map<ZrDsId, PendingDownload>;

  // attachReference, leaving the entry claimed with its set when complete.
  bool attachAndClaim(std::unique_ptr<ZrFileRef> ref, DependencySetPtr& set) ZR_EXCLUDES(m_lock);
  // Claims the entry for ref's set, or leaves ref waiting in it when
  // another thread has it claimed (ref is taken then).
  bool claimOrWait(const ZrDsId& id, std::unique_ptr<ZrFileRef>& ref, DependencySetPtr& set) ZR_EXCLUDES(m_lock);
  // Runs a releaser on the set for the group (taken) at the destination,
  // the entry (claimed by the caller) marked as being put in place.
  int runReleaser(const DependencySetPtr& set, std::unique_ptr<ZrFileGroup> group, const ZrFsFilePath& destination);
  // Marks the entry (when it still holds the set) as being put in place;
  // it is answered from then on.
  void setPlacing(const ZrDsId& id, const DependencySetPtr& set, bool placing) ZR_EXCLUDES(m_lock);
  // Marks the entry (when it still holds the set) as answered.
  void setAnswered(const ZrDsId& id, const DependencySetPtr& set) ZR_EXCLUDES(m_lock);
  // Reports the file of the group's record edited to the watcher.
  void reportEditOfFile(const ZrDsId& id);
  // Sets or clears the reconcile flag of the group's record and saves it.
  void markReconcile(const ZrDsId& id, bool on);
  // Saves the record, logging a failure.
  void saveRecord(ZrFsInfo& record);
  // Whether the datastore's own copy of the group is there, names another
  // newest version and does not hold key.
  bool datastoreLacksVersion(const ZrDsId& id, const std::wstring& key);
  // Whether the record holds the version as placed (no stub), logged so.
  static bool isInPlace(const ZrFsInfo& record, const std::wstring& key);
  void tellListeners(const ZrDsId& id, const ProgressListeners& listeners, bool failed);
  // Asks the file cache for the group's version at the priority, noting
  // the request: false when refused (also by an exception).
  bool requestReference(ZrFileGroup& group, const std::wstring& key, uint32_t priority) ZR_EXCLUDES(m_lock);
  // handleReference once the reference's request is forgotten (also the
  // reference that waited in a claimed entry).
  void releaseReference(std::unique_ptr<ZrFileRef> ref) ZR_EXCLUDES(m_lock);
  // For the failure of key (its request already forgotten): false when the
  // group has no entry; set null when the failure is not the entry's end
  // (its set does not hold key, another request of key is still out, or
  // the entry is answered); else set is the entry's, whose listeners are
  // moved to listeners, and priority its own.
  bool takeListenersOfFailed(const ZrDsId& id, const std::wstring& key, DependencySetPtr& set,
                             ProgressListeners& listeners, uint32_t& priority) ZR_EXCLUDES(m_lock);
  // The file cache's requests of this listener: counted when accepted,
  // forgotten when their reference comes or they are cancelled.
  void noteRequest(const ZrDsId& id, const std::wstring& key) ZR_EXCLUDES(m_lock);
  void forgetRequest(const ZrDsId& id, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Cancels every request still out with the file cache.
  void withdrawRequests() ZR_EXCLUDES(m_lock);
  // The changes a release of the group announced and left when it failed
  // with its file in place, kept for the release resumed there;
  // withdrawAnnouncedByEarlierRelease withdraws them once that release has
  // saved the record (or ended without one to save).
  void keepAnnouncedUntilRecorded(const ZrDsId& id, const std::vector<ZrFsExpectation>& announced) ZR_EXCLUDES(m_lock);
  void withdrawAnnouncedByEarlierRelease(const ZrDsId& id) ZR_EXCLUDES(m_lock);

  const ZrFsDownloadContext m_context;
  std::atomic<int32_t> m_releaseDelay{0};
  ZrMutex m_lock;
  PendingMap m_pendingDownloads ZR_GUARDED_BY(m_lock);
  // (group path, file key) of each request out with the file cache, with
  // the number of requests.
  std::map<std::pair<std::wstring, std::wstring>, int> m_requests ZR_GUARDED_BY(m_lock);
  // When each group's placed file was first seen gone (project clock).
  std::map<ZrDsId, std::chrono::steady_clock::time_point> m_placedFileGone ZR_GUARDED_BY(m_lock);
  // What keepAnnouncedUntilRecorded keeps, per group.
  std::map<ZrDsId, std::vector<ZrFsExpectation>> m_announcedLeft ZR_GUARDED_BY(m_lock);
  std::unique_ptr<UnmountListener> m_unmountListener;
};
