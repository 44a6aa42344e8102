/*
 * Gathers single saves into groups that are written together. add queues a save and posts a pass
 * when none is running; runPasses empties the queue batch by batch, cuts each batch into runs of
 * like saves and writes each run as a group, or save by save if the group fails. Listeners sit in
 * lists parallel to the saves, under one lock, so cancel can blank one at any moment. stop refuses
 * new saves and answers those still queued with ERROR.
 */
#include "localvolume/zrgroupedsaves.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumewrites.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrclosuretask.h"
#include "volume/zrvolume.h"
#include "zrlocalvolumerecordutil.h"

ZrGroupedSaves::ZrGroupedSaves(ZrLocalVolume& volume, ZrTaskManager* manager)
    : m_volume(volume), m_passes(ZrTaskGroup::create(manager, true)) {
  m_passes->start();
}

ZrGroupedSaves::~ZrGroupedSaves() { stop(); }

void ZrGroupedSaves::add(const ZrAuthToken& token, const ZrRecord& record, ZrDatastoreResponseListener* listener,
                         uint32_t flags) {
  bool post = false;
  {
    ZrMutexLock guard(m_lock);
    if (m_stopped) {
      ZrDatastoreResponseListener::postSaveResponse(nullptr, ZrVolume::ERROR, listener);
      return;
    }
    m_queue.push_back(Save{token, record, flags});
    m_queueListeners.push_back(listener);
    // Just the add that finds no pass running posts one. Later saves need no task, because the
    // running pass looks at the queue again under this lock before it ends.
    post = !m_passing;
    m_passing = true;
  }
  if (!post) return;
  ZrClosureTask::post(m_passes.get(), [this, handle = m_anchor.handle()] {
    ZrWeakHandle::Scope scope(handle);
    if (scope) runPasses();
  });
}

void ZrGroupedSaves::cancel(ZrDatastoreResponseListener* listener) {
  if (listener == nullptr) return;
  ZrMutexLock guard(m_lock);
  // The entry is blanked, not erased: a listener is matched to its save by position, and the save
  // itself is still written.
  std::replace(m_queueListeners.begin(), m_queueListeners.end(), listener,
               static_cast<ZrDatastoreResponseListener*>(nullptr));
  std::replace(m_passListeners.begin(), m_passListeners.end(), listener,
               static_cast<ZrDatastoreResponseListener*>(nullptr));
}

void ZrGroupedSaves::stop() {
  {
    ZrMutexLock guard(m_lock);
    m_stopped = true;
  }
  // A running pass ends once the queue is empty; a later one finds the
  // anchor dead.
  m_anchor.invalidate();
  m_passes->cancelAll(true);
  ZrMutexLock guard(m_lock);
  for (ZrDatastoreResponseListener* listener : m_queueListeners) {
    ZrDatastoreResponseListener::postSaveResponse(nullptr, ZrVolume::ERROR, listener);
  }
  m_queue.clear();
  m_queueListeners.clear();
  m_passing = false;
}

void ZrGroupedSaves::runPasses() {
  for (;;) {
    m_pass.clear();
    {
      ZrMutexLock guard(m_lock);
      m_passListeners.clear();
      const size_t count = std::min(m_queue.size(), kMaxGroupRecords);
      if (count == 0) {
        // Cleared in the same hold of the lock that saw the empty queue, so a save added right
        // after posts a new pass instead of waiting for one that has ended.
        m_passing = false;
        return;
      }
      for (size_t i = 0; i < count; ++i) {
        m_pass.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
        m_passListeners.push_back(m_queueListeners.front());
        m_queueListeners.pop_front();
      }
    }
    size_t first = 0;
    while (first < m_pass.size()) {
      // Just neighbours are joined, which keeps the saves in order: buckets 7, 7, 9, 7 with equal
      // tokens and flags give the runs [0,2), [2,3) and [3,4).
      size_t end = first + 1;
      while (end < m_pass.size() && sameRun(m_pass[first], m_pass[end])) ++end;
      writeRun(first, end);
      first = end;
    }
  }
}

bool ZrGroupedSaves::sameRun(const Save& a, const Save& b) {
  if (a.flags != b.flags) return false;
  const ZrAuthToken& x = a.token;
  const ZrAuthToken& y = b.token;
  if (x.getUserId() != y.getUserId() || x.getRoles() != y.getRoles() || x.getSessionKey() != y.getSessionKey() ||
      x.getDomain() != y.getDomain() || x.getIPAddress() != y.getIPAddress() || x.getAgentName() != y.getAgentName()) {
    return false;
  }
  // Two paths count as different when a bucket lookup throws, so such a save is written alone.
  try {
    return ZrDsId::findBucketId(zrlocalvolume::pathOf(a.record)) ==
           ZrDsId::findBucketId(zrlocalvolume::pathOf(b.record));
  } catch (const ZrException&) {
    return false;
  }
}

void ZrGroupedSaves::writeRun(size_t first, size_t end) {
  if (end - first > 1) {
    std::vector<ZrRecord> records;
    records.reserve(end - first);
    // Copied, since m_pass must still hold the records if the group fails and each is saved alone.
    for (size_t i = first; i < end; ++i) records.push_back(m_pass[i].record);
    int32_t status = ZrVolume::ERROR;
    try {
      status = m_volume.getWrites().saveGroup(m_pass[first].token, records, m_pass[first].flags);
    } catch (const ZrException&) {
      status = ZrVolume::ERROR;
    }
    if (status == ZrVolume::OK) {
      for (size_t i = first; i < end; ++i) {
        answer(i, std::make_unique<ZrRecord>(std::move(records[i - first])), ZrVolume::OK);
      }
      return;
    }
  }
  // Alone, or the group was undone: each save on its own, as the volume's
  // asynchronous save makes it (the caller's record stays as it was).
  for (size_t i = first; i < end; ++i) {
    auto saved = std::make_unique<ZrRecord>(m_pass[i].record);
    int32_t status = ZrVolume::ERROR;
    try {
      status = m_volume.saveRecord(m_pass[i].token, *saved, m_pass[i].flags);
    } catch (const ZrException&) {
      status = ZrVolume::ERROR;
    }
    answer(i, status == ZrVolume::OK ? std::move(saved) : nullptr, status);
  }
}

void ZrGroupedSaves::answer(size_t index, std::unique_ptr<ZrRecord> record, int32_t status) {
  // The lock is held through the post, so cancel either blanks the listener first or waits until
  // the response is posted.
  ZrMutexLock guard(m_lock);
  ZrDatastoreResponseListener* listener = m_passListeners[index];
  if (listener != nullptr) ZrDatastoreResponseListener::postSaveResponse(std::move(record), status, listener);
}
