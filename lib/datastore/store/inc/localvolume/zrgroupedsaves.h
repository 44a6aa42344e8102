#pragma once
// ZrGroupedSaves: the asynchronous saves of a server volume whose callers
// asked for them to be grouped. Saves that arrive while earlier ones are
// being written wait in a queue; the next pass writes up to
// kMaxGroupRecords of them in one transaction per run of the same caller,
// bucket and flags, and answers each only after the commit that holds it.
// A pass therefore costs one commit where the single saves cost one each,
// and a lone save waits for nothing.
//
// A group the volume refuses or fails as a whole is undone, and its saves
// are then made one at a time, each with its own outcome, as the volume's
// asynchronous saveRecord makes them: what a caller is told never depends
// on which saves shared its group. Saves of one caller are written in the
// order they were added.
//
// Thread safety: add and cancel may be called from any thread. Passes run
// one at a time on a serial group of the given task manager. stop refuses
// later saves, waits for a running pass (which takes the volume's locks, so
// it is called without them), and answers the saves still queued with
// ERROR. An answer is posted to its listener's own task group under the
// queue's lock, so that once cancel has returned no answer reaches that
// listener; the save itself is still made.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"

class ZrDatastoreResponseListener;
class ZrLocalVolume;
class ZrTaskManager;

class ZrGroupedSaves {
 public:
  // The most saves a pass takes from the queue.
  static constexpr size_t kMaxGroupRecords = 128;

  ZrGroupedSaves(ZrLocalVolume& volume, ZrTaskManager* manager);
  ~ZrGroupedSaves();
  ZrGroupedSaves(const ZrGroupedSaves&) = delete;
  ZrGroupedSaves& operator=(const ZrGroupedSaves&) = delete;

  // Queues a save of a copy of record; the listener hears of it through
  // saveRecordComplete, as from the volume's asynchronous saveRecord.
  void add(const ZrAuthToken& token, const ZrRecord& record, ZrDatastoreResponseListener* listener, uint32_t flags)
      ZR_EXCLUDES(m_lock);
  // The listener hears of none of its saves from now on.
  void cancel(ZrDatastoreResponseListener* listener) ZR_EXCLUDES(m_lock);
  void stop() ZR_EXCLUDES(m_lock);

 private:
  struct Save {
    ZrAuthToken token;
    ZrRecord record;
    uint32_t flags;
  };

  void runPasses() ZR_EXCLUDES(m_lock);
  // Writes m_pass[first, end), which share caller, bucket and flags.
  void writeRun(size_t first, size_t end) ZR_EXCLUDES(m_lock);
  // Posts the answer of m_pass[index] unless its listener was cancelled.
  void answer(size_t index, std::unique_ptr<ZrRecord> record, int32_t status) ZR_EXCLUDES(m_lock);
  static bool sameRun(const Save& a, const Save& b);

  ZrLocalVolume& m_volume;
  ZrTaskGroupPtr m_passes;
  ZrWeakAnchor m_anchor;
  ZrMutex m_lock;
  std::deque<Save> m_queue ZR_GUARDED_BY(m_lock);
  std::deque<ZrDatastoreResponseListener*> m_queueListeners ZR_GUARDED_BY(m_lock);
  // The saves of the running pass, read by that pass alone, and their
  // listeners (null once cancelled).
  std::vector<Save> m_pass;
  std::vector<ZrDatastoreResponseListener*> m_passListeners ZR_GUARDED_BY(m_lock);
  // A pass is posted or running; the queue is its until it clears this.
  bool m_passing ZR_GUARDED_BY(m_lock) = false;
  bool m_stopped ZR_GUARDED_BY(m_lock) = false;
};
