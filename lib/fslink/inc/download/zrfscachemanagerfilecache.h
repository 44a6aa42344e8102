#pragma once
// ZrFsCacheManagerFileCache: the download side's file cache
// (ZrFsDownloadFileCache) over a file cache manager and the storage
// manager's sync storage provider "FsSync". A file is released with the
// manager's releaseFile, which renames it into place on one file system
// and otherwise copies it beside the target, syncs it and renames it
// there, so a reader of the folder never sees a part of it.
//
// Thread safety: any thread (the managers guard themselves).

#include "download/zrfsdownloadfilecache.h"

class ZrFileCacheManager;
class ZrStorageManager;

class ZrFsCacheManagerFileCache : public ZrFsDownloadFileCache {
 public:
  // Null managers are the process's.
  explicit ZrFsCacheManagerFileCache(ZrFileCacheManager* cache = nullptr, ZrStorageManager* storage = nullptr);

  bool getFileReference(ZrFileRefListener* listener, const ZrDsId& id, const std::wstring& key,
                        const std::wstring& cacheName, uint32_t priority) override;
  bool getCachedFileReference(const ZrDsId& id, std::unique_ptr<ZrFileRef>& ref, const std::wstring& key,
                              bool& needsRelease) override;
  bool cancelFileRefListener(const ZrDsId& id, const std::wstring& key, ZrFileRefListener* listener) override;
  void reprioritizeDownload(const ZrDsId& id, const std::wstring& key, uint32_t priority) override;
  bool isRetryingDownload(const ZrDsId& id, const std::wstring& key) override;
  int releaseFile(std::unique_ptr<ZrFileRef> ref, const std::wstring& path) override;
  int moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                  const ZrPath& source) override;

 private:
  ZrFileCacheManager& m_cache;
  ZrStorageManager& m_storage;
};
