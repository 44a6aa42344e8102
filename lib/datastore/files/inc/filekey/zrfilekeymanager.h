#pragma once
// ZrFileKeyManager: hands out the counters of new version keys, per volume.
// Each volume keeps one counter object ("file_version_ctr" under the root
// bucket, ZrDsIdManager::getFileVersionCounterDsId); the manager takes a
// range of the pre-allocation amount (10 unless configured) from it with
// one blocking increment, through a session bound to that volume, and then
// hands the range out one counter at a time. A new counter starts at
// amount + 100, so the first counter handed out is 101. Counters of a range
// the process never used are lost when it ends (keys need only be unique).
//
// It is the process's ZrFileKeySource (installed by the start-up table), so
// ZrFileGroup::updateFile takes its keys from here. Configuration: the
// element "file_key_manager" with the required integer attribute
// "prealloc_amnt"; an amount below 1 is refused (the amount stays as it
// was, an error line is logged), as such a range would hand out one counter
// twice. Lines go to "datastore.file_key_mgr".
//
// The volume of a group is the one the volume manager routes its id to; a
// bucket not mapped yet is mapped on the caller's thread, as a session does.
// Sessions are made once per volume (a super-user token with the agent name
// "ZrFileKeyManager", callbacks on the given pool) and kept for the life of
// the manager; one is made again when the volume manager hands out another
// volume under the same id.
//
// Thread safety: any thread. The key lock guards the ranges and the amount
// and is never held through the increment: the taker that finds its
// volume's range used up marks a refill in progress, increments without the
// lock and stores the new range under it; takers of the same volume wait for
// that refill (in turn, so one volume's counters are handed out one at a
// time and in rising order), takers of other volumes are served meanwhile.
// The session table has a mutex of its own, never held with the key lock.
// The increment blocks the calling thread until the volume answers.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "filegroup/zrfilekeysource.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreSession;
class ZrDsId;
class ZrLogger;
class ZrTaskManager;
class ZrVolume;
class ZrVolumeManager;

class ZrFileKeyManager : public ZrConfigListener, public ZrValidatorFactory, public ZrFileKeySource {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrFileKeyManager";
  static constexpr int32_t kDefaultPreallocAmount = 10;
  // Counters up to this are never handed out.
  static constexpr int64_t kReservedCounters = 100;

  // The process's manager over the process's volume manager and default
  // pool, created (and registered for configuration) on first use; never
  // destroyed.
  static ZrFileKeyManager* instance();

  // A manager of its own (tests): over the given volume manager, sessions'
  // callbacks on pool; registered for configuration when asked.
  ZrFileKeyManager(ZrVolumeManager& volumes, ZrTaskManager* pool, bool registerWithConfig);
  ZrFileKeyManager(const ZrFileKeyManager&) = delete;
  ZrFileKeyManager& operator=(const ZrFileKeyManager&) = delete;
  ~ZrFileKeyManager() override;

  // Reads "file_key_manager" (see the file comment); nothing without it. A
  // missing "prealloc_amnt" throws the element's exception.
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_keyLock);

  // The volume id of the volume that holds the group and its next counter;
  // false (both 0) after an error line when the id is empty, no volume
  // serves it or the counter increment fails (no range is taken then). An
  // exception of the volume manager passes to the caller.
  bool generateKeyArgs(const ZrDsId& group, uint32_t& volumeId, uint64_t& counter) override ZR_EXCLUDES(m_keyLock);

  int32_t getPreallocAmount() ZR_EXCLUDES(m_keyLock);

 private:
  // The counters of a volume still to hand out: current to max; a range
  // with current 0 or past max is used up. refilling: a taker is
  // incrementing the volume's counter object for the next range.
  struct Range {
    uint64_t current = 0;
    uint64_t max = 0;
    bool refilling = false;

    bool usedUp() const { return current == 0 || current > max; }
  };
  // A session bound to a volume, and the volume it was made for.
  struct VolumeSession {
    ZrVolume* volume = nullptr;
    std::unique_ptr<ZrDatastoreSession> session;
  };

  ZrVolume* volumeFor(const ZrDsId& group);
  // The volume's range, made (empty) on first use.
  Range& rangeFor(uint32_t volumeId) ZR_REQUIRES(m_keyLock);
  // Ends a refill that took no range (the increment threw) and wakes the
  // takers waiting for it.
  void endRefill(uint32_t volumeId) ZR_EXCLUDES(m_keyLock);
  // Increments the volume's counter object by amount (the caller holds no
  // lock) and sets max to its new value; false when the increment fails.
  bool incrementCounter(ZrVolume* volume, uint32_t volumeId, int64_t amount, uint64_t& max) ZR_EXCLUDES(m_keyLock);
  ZrDatastoreSession& sessionFor(ZrVolume* volume, uint32_t volumeId) ZR_EXCLUDES(m_sessionLock);

  ZrVolumeManager& m_volumes;
  ZrTaskManager* const m_pool;
  ZrLogger* const m_log;

  ZrMutex m_keyLock;
  // Signalled when a refill ends (with a range or without).
  std::condition_variable m_refillEnded;
  // Ranges are never erased, so a reference to one stays valid.
  std::map<uint32_t, Range> m_ranges ZR_GUARDED_BY(m_keyLock);
  int32_t m_preallocAmount ZR_GUARDED_BY(m_keyLock) = kDefaultPreallocAmount;

  // Taken only with m_keyLock released. A volume's entry is replaced only by
  // the taker refilling that volume, so the session it returns stays valid
  // through the increment.
  ZrMutex m_sessionLock;
  std::unordered_map<uint32_t, VolumeSession> m_sessions ZR_GUARDED_BY(m_sessionLock);
};
