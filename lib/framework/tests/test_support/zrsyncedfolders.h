#pragma once
// SyncedFolders: records the folders below one folder that
// ZrDurableFolders syncs while the recorder lives, in order, so a test can
// show which new folders' entries were flushed. Folders elsewhere (of tests
// running meanwhile) are left out.
//
// Thread safety: syncs are recorded from any thread; one recorder at a time.

#include <string>
#include <utility>
#include <vector>

#include "fs/zrdurablefolders.h"
#include "platform/zrmutex.h"

namespace zrtest {

class SyncedFolders {
 public:
  explicit SyncedFolders(std::string below) : m_below(std::move(below)) {
    m_previous = ZrDurableFolders::setSyncObserver([this](const std::string& folder) {
      if (folder.compare(0, m_below.size(), m_below) != 0) return;
      ZrMutexLock lock(m_mutex);
      m_synced.push_back(folder);
    });
  }
  ~SyncedFolders() { ZrDurableFolders::setSyncObserver(m_previous); }
  SyncedFolders(const SyncedFolders&) = delete;
  SyncedFolders& operator=(const SyncedFolders&) = delete;

  std::vector<std::string> take() {
    ZrMutexLock lock(m_mutex);
    return std::exchange(m_synced, {});
  }

 private:
  const std::string m_below;
  ZrDurableFolders::SyncObserver m_previous;
  ZrMutex m_mutex;
  std::vector<std::string> m_synced;
};

}  // namespace zrtest
