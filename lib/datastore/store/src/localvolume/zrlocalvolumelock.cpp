/*
 * Holds the volume's priority mutex for reading or writing as long as the guard lives; a volume
 * that needs no lock leaves nothing to release.
 */
#include "localvolume/zrlocalvolumelock.h"

#include "db/zrrwprioritymutex.h"
#include "localvolume/zrlocalvolume.h"

ZrLocalVolumeLock::ZrLocalVolumeLock(ZrLocalVolume& volume, Side side, unsigned priority) {
  if (!volume.needsVolumeLock()) return;
  ZrRWPriorityMutex& mutex = volume.getPriorityMutex();
  if (side == Side::kWrite) {
    mutex.acquireWrite(priority);
  } else {
    mutex.acquireRead(priority);
  }
  m_mutex = &mutex;
}

ZrLocalVolumeLock::~ZrLocalVolumeLock() {
  if (m_mutex != nullptr) m_mutex->release();
}
