#pragma once
// ZrLocalVolumeLock: the scoped hold on a local volume's priority
// reader/writer mutex that every record operation keeps for its whole
// duration. Readers take the read side at priority 0; writers take the
// write side through their volume operation (ZrVolumeOperation). When the
// volume's database locks for itself the guard takes nothing.
//
// It is the first lock of the volume's order: priority mutex, then the
// volume's state lock, then a bucket's mutex.
//
// Thread safety: created and destroyed on one thread; the mutex is not
// re-entrant, so a thread holds at most one guard of a volume.

#include <cstdint>

class ZrLocalVolume;
class ZrRWPriorityMutex;

class ZrLocalVolumeLock {
 public:
  enum class Side { kRead, kWrite };

  ZrLocalVolumeLock(ZrLocalVolume& volume, Side side, unsigned priority);
  ~ZrLocalVolumeLock();
  ZrLocalVolumeLock(const ZrLocalVolumeLock&) = delete;
  ZrLocalVolumeLock& operator=(const ZrLocalVolumeLock&) = delete;

  // Whether the guard took the mutex (false when the database locks itself).
  bool isHeld() const { return m_mutex != nullptr; }

 private:
  ZrRWPriorityMutex* m_mutex = nullptr;
};
