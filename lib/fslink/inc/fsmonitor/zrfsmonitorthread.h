#pragma once
// ZrFsMonitorThread: watches one folder tree with inotify and hands its
// changes, as ZrFsEvents with paths relative to the root, to a listener
// (the monitored volume).
//
// A thread of its own does nothing but read: it waits on the inotify
// descriptor and reads the kernel's records straight into the block buffer
// (ZrReadWriteBuffer), whose read task hands them to the Reader on the
// default pool. The Reader keeps the watch table current and makes the
// events:
//
// - A watch per folder, added before the folder is listed, so nothing
//   created in between is missed. A new folder (created or moved in) is
//   watched and listed before its own event is sent, then its entries
//   already present are reported as adds, folders before their contents; a
//   folder moved within the tree keeps its watches; one moved out loses
//   them. A folder moved on between its watch and its listing is listed
//   where its move lands, as one moved before its watch came.
// - IN_MOVED_FROM and IN_MOVED_TO with one cookie are one move, also when
//   they fall in two reads. A move source without its partner within the
//   pairing window is a delete; a move target without one is an add.
// - A delete followed by a create of the same file is one add with the data
//   bit (a file saved by writing a new copy), when a regular file stands at
//   the name as the create is read; a link made there is the delete and the
//   add of the link (which is never synced). So a delete waits for the
//   pairing window, except the delete of a name this reader reported
//   created within the window: that is no replace, and goes at once (the
//   consolidator then cancels the add and the delete). The names are kept
//   for the window, at most kMaxRecentCreations of them (past that the
//   oldest are forgotten and their deletes wait again). A folder's delete
//   never waits: nothing makes it a replace, and it goes right after the
//   deletes of what the folder held, so that the consolidator takes them
//   together as the folder's deletion.
// - Content and attribute changes are edits with the data bit. A file's
//   writes are folded: the first edit goes out at once, and writes within
//   kEditWindow of the last edit sent (or of the file's creation in the
//   tree: its add carries the contents so far; a file moved in is complete,
//   and its next change goes out at once) only mark it changed; that change goes
//   out as one edit when the file is closed after writing, or when the
//   window has passed, whichever comes first. A write read with the edit
//   that followed it needs none of its own; attribute changes repeated
//   within one batch are sent once. Before any other event goes
//   out, the changes folded so far go first, so an edit is only ever
//   delayed past other edits. At most kMaxEditedFiles files are tracked.
// - Symbolic links are never followed; "." and ".." and names the file-name
//   rules mask out never become events (a move to a masked-out name is a
//   delete of the old one).
// - A full kernel queue (IN_Q_OVERFLOW) or a full block buffer: the events
//   before the loss are sent, the watches are brought up to date by a walk
//   of the tree, and the rescan listener is asked to rescan the root.
// - The watch limit (max_user_watches) is read at start; running out of
//   watches is a warning and a request for periodic rescans of the root,
//   once per start.
//
// Names travel in real case: Linux file systems are case-sensitive.
//
// Logger "fs.watcher.volume".
//
// Thread safety: start, stop and dump from any thread, one at a time (the
// owning volume's). The listeners are called on the reader's serial task
// group, and from start for the watch limit. The pairing window and the
// edit window run on the project clock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fsevent/zrfsstatus.h"
#include "fsmonitor/zrfsmonitor.h"
#include "fsmonitor/zrfsrescanlistener.h"
#include "fsmonitor/zrinotify.h"
#include "fsmonitor/zrreadwritebuffer.h"
#include "task/zrduetasktimer.h"
#include "util/zrclock.h"

class ZrFsEvent;
class ZrFsEventListener;

class ZrFsMonitorThread : public ZrFsMonitor {
 public:
  // Longest read handed to the kernel.
  static constexpr uint32_t kReadLength = 262144;
  // How long a move source or a delete waits for its partner after the
  // batch that brought it ended.
  static constexpr std::chrono::milliseconds kPairingWindow{2000};
  // Names reported created that a delete is compared with.
  static constexpr size_t kMaxRecentCreations = 4096;
  // How long after an edit of a file goes out its further writes are
  // folded into one edit. Shorter than the consolidator's shortest hold
  // (500 ms): a file still being written then sends its next edit before
  // the queued add or edit is let go, which keeps it waiting (and raises
  // the hold) until the writes stop, so no half-written file is uploaded.
  static constexpr std::chrono::milliseconds kEditWindow{400};
  // Files whose last edit is remembered for folding.
  static constexpr size_t kMaxEditedFiles = 4096;

  struct Options {
    ZrReadWriteBuffer::Options buffer;
  };

  // Neither listener is owned; both outlive the monitor.
  ZrFsMonitorThread(ZrFsEventListener* listener, ZrFsRescanListener* rescan);
  ZrFsMonitorThread(ZrFsEventListener* listener, ZrFsRescanListener* rescan, const Options& options);
  // Stops.
  ~ZrFsMonitorThread() override;
  ZrFsMonitorThread(const ZrFsMonitorThread&) = delete;
  ZrFsMonitorThread& operator=(const ZrFsMonitorThread&) = delete;

  ZrFsStatus start(const std::wstring& path) override;
  // Ends the thread (joined), drops what was not yet read and closes the
  // instance; a later start watches afresh.
  ZrFsStatus stop() override;
  // Element "monitor" with the root, the watch count and limit, then the
  // buffer's element.
  void dump(ZrAuditDump& dump) override;

  bool isRunning() const { return m_running.load(); }
  size_t watchCount() { return m_inotify.watchCount(); }
  size_t watchTableBytes() { return m_inotify.tableBytes(); }
  bool watchLimitReached() const { return m_reader.watchLimitReached(); }
  uint64_t bufferOverflows() { return m_buffer.overflowCount(); }

  // Turns the records of one read into events; runs on the buffer's
  // serial task group, and in start before the thread runs.
  class Reader : public ZrReadWriteBuffer::Reader {
   public:
    Reader(ZrFsEventListener* listener, ZrFsRescanListener* rescan, ZrInotify& inotify);
    ~Reader() override;

    void read(const char* data, uint32_t size) override;
    void endOfBatch() override;
    void overflow() override;

    // Watches the tree at the root; false when the root cannot be watched
    // (err holds the errno).
    bool watchRoot(const std::string& root, const std::wstring& rootText, int& err);
    // Before the group starts: where flushes go.
    void attach(ZrTaskGroup* group, ZrDueTaskTimer* timer);
    // After the group stopped: drops a held event and folded changes.
    void reset();
    bool watchLimitReached() const { return m_watchLimitReached.load(); }

   private:
    struct Held {
      bool isMove = false;  // else a delete
      uint32_t cookie = 0;
      std::string path;
      bool isDir = false;
      int dirWatch = ZrInotify::kNoWatch;
    };

    // A name reported created within the pairing window.
    struct Creation {
      ZrClock::TimePoint time;
      std::string path;
    };

    // A file with an edit (or its creation) sent within the edit window.
    struct EditedFile {
      ZrClock::TimePoint sent;
      // Written since, not yet reported.
      bool changed = false;
      // The read during which the edit went out (0: none): what that read
      // holds was written before it.
      uint64_t read = 0;
    };

    void handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name);
    // The names reported created: remembered, asked (and forgotten once
    // their delete came), older ones dropped.
    void rememberCreated(const std::string& path);
    bool takeRecentlyCreated(const std::string& path);
    void expireCreations(ZrClock::TimePoint now);
    ZrClock::TimePoint now() const;
    void movedTo(int wd, const std::string& name, const std::string& path, bool isDir, uint32_t cookie);
    // The folding of a file's writes: a write, the file closed after
    // writing, an edit or creation of it sent (coversRead: an edit, which
    // covers the writes in the rest of this read), the folded changes sent
    // (all of them before any other event; one when it is due).
    void written(const std::string& path);
    // An edit of the file sent now (what is held goes first).
    void sendEdit(const std::string& path);
    void closedAfterWrite(const std::string& path);
    void editSent(const std::string& path, bool coversRead);
    void sendFolded();
    void sendFoldedEdit(const std::string& path, EditedFile& file);
    void flushEdits();
    void scheduleEditFlush(ZrClock::TimePoint due);
    // Whether a regular file (not a folder, a link or another special item)
    // stands at path now.
    bool holdsRegularFile(const std::string& path) const;
    // Sends the held event as a delete; why names what came instead.
    void sendHeld(const ZrFsEvent* why);
    void deliver(std::unique_ptr<ZrFsEvent> event);
    void flush(uint16_t posted);
    void lostChanges(ZrFsRescanReason reason);
    using Events = std::vector<std::unique_ptr<ZrFsEvent>>;

    // Watches the folder path (known as name in parent's folder) and
    // everything below it; with report, collects an add for each entry,
    // which the caller sends after the folder's own event: a folder's event
    // goes out only once the folder is watched and listed.
    void watchTree(int parent, const std::string& name, const std::string& path, Events* report);
    void deliverAll(Events& events);
    void watchLimit(const std::string& path);

    ZrFsEventListener* const m_listener;
    ZrFsRescanListener* const m_rescan;
    ZrInotify& m_inotify;
    ZrTaskGroup* m_group = nullptr;
    ZrDueTaskTimer* m_timer = nullptr;
    std::string m_root;
    std::wstring m_rootText;
    int m_rootWatch = ZrInotify::kNoWatch;
    std::unique_ptr<Held> m_held;
    // The file name that the record just read moved in from a folder not
    // watched (empty when the last record was another): a move away of the
    // same name right after is the other half of a swap.
    std::string m_movedIn;
    uint16_t m_batchCounter = 0;
    bool m_flushScheduled = false;
    // The file of the last edit sent in this batch, since the last other
    // event: its attribute changes are sent once.
    std::string m_lastEdit;
    // Serial of the read being handled; 0 between reads.
    uint64_t m_read = 0;
    uint64_t m_readCounter = 0;
    std::unordered_map<std::string, EditedFile> m_edited;
    // The files of m_edited that are changed.
    std::vector<std::string> m_folded;
    bool m_editFlushScheduled = false;
    // Oldest first; a name created again appears twice, and only its
    // latest entry matches m_createdAt.
    std::deque<Creation> m_creations;
    std::unordered_map<std::string, ZrClock::TimePoint> m_createdAt;
    // Watches of folders that moved away from their path between their
    // watch and their listing: what they hold is reported where their move
    // lands. Forgotten with the watch.
    std::unordered_set<int> m_unlisted;
    long m_watchLimit = 0;
    std::atomic<bool> m_watchLimitReached{false};
  };

 private:
  void run();
  void cleanup();

  ZrInotify m_inotify;
  Reader m_reader;
  ZrReadWriteBuffer m_buffer;
  ZrDueTaskTimer m_timer;
  std::wstring m_path;
  int m_stopFd = -1;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
};
