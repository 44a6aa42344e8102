#pragma once
// ZrFileCacheManager: the process-wide owner of the named file caches. Every
// read of a file version's contents goes through it; a caller holds a
// ZrFileRef for each reference it was given and hands the reference back
// through removeReference when it lets go. So far the manager creates the
// caches on first use, takes references back and hears of the outcomes of
// the file channel's downloads (logged and handed to an installed observer;
// the retry rules come later).
//
// Thread safety: every operation holds the manager's recursive lock; a
// cache's own lock is taken inside it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "filecache/zrfilecache.h"

class ZrDsId;
class ZrFileGroup;
class ZrFileInfo;

class ZrFileCacheManager {
 public:
  // The process-wide manager, created on first use and never destroyed.
  static ZrFileCacheManager* instance();

  ZrFileCacheManager(const ZrFileCacheManager&) = delete;
  ZrFileCacheManager& operator=(const ZrFileCacheManager&) = delete;

  // The named cache, created on first use.
  ZrFileCache& getCache(const std::wstring& cacheName);
  // Gives back one reference of the version to its cache.
  void removeReference(const std::wstring& cacheName, const ZrDsId& groupPath, const std::wstring& key);

  // Told of a download that failed for the version (never fatal), e.g. one
  // still in flight when its file channel closed (status 8).
  using DownloadFailedObserver = std::function<void(const ZrDsId& groupPath, const std::wstring& key, int32_t status)>;
  void notifyDownloadFailed(const ZrDsId& groupPath, const std::wstring& key, int32_t status);
  // Installs the observer of notifyDownloadFailed (empty: none); returns the
  // one it replaces.
  DownloadFailedObserver setDownloadFailedObserver(DownloadFailedObserver observer);

  // The outcomes of a file channel's download, each handed the group (owned
  // from the call on). So far they are logged and handed to an installed
  // observer.
  struct DownloadOutcome {
    enum class Kind { kComplete, kFailed, kVersionObsolete };
    Kind kind = Kind::kComplete;
    std::wstring key;
    // The group handed over (null when none was).
    const ZrFileGroup* group = nullptr;
    // kFailed: whether a retry is pointless, and the status code.
    bool fatal = false;
    int32_t status = 0;
    // kVersionObsolete: the copy of the version kept before the group's save.
    const ZrFileInfo* version = nullptr;
  };
  using DownloadOutcomeObserver = std::function<void(const DownloadOutcome& outcome)>;
  // The version is stored in full.
  void notifyDownloadComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group);
  // The download failed; fatal unless a retry may succeed.
  void notifyDownloadFailed(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, bool fatal, int32_t status);
  // The version (its copy given) disappeared from the group while it was
  // downloaded.
  void notifyDownloadVersionObsolete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group,
                                     std::unique_ptr<ZrFileInfo> version);
  // Installs the observer of the three above (empty: none); returns the one
  // it replaces.
  DownloadOutcomeObserver setDownloadOutcomeObserver(DownloadOutcomeObserver observer);

 private:
  ZrFileCacheManager() = default;

  std::recursive_mutex m_lock;
  std::map<std::wstring, std::unique_ptr<ZrFileCache>> m_caches;
  DownloadFailedObserver m_downloadFailedObserver;
  DownloadOutcomeObserver m_downloadOutcomeObserver;

  void tellOutcome(const DownloadOutcome& outcome);
};
