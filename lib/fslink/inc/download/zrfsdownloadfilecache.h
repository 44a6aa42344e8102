#pragma once
// ZrFsDownloadFileCache: the file cache as the download listener and the
// file releaser use it: a reference on a version, queued as a download
// when it is not cached yet (delivered to the listener's callbacks), one
// that is cached already, the cancellation and new priority of a queued
// request, and the release of a cached file into a synced folder through
// the sync storage provider "FsSync". ZrFsCacheManagerFileCache is the
// process's file cache manager behind it; tests give their own.
//
// Thread safety: any thread; the implementation guards its own state.

#include <cstdint>
#include <memory>
#include <string>

class ZrDsId;
class ZrFileRef;
class ZrFileRefListener;

class ZrFsDownloadFileCache {
 public:
  // releaseFile's results the releaser tells apart.
  static constexpr int kReleased = 0;
  static constexpr int kStillReferenced = 9;
  static constexpr int kRetryRelease = 11;

  virtual ~ZrFsDownloadFileCache() = default;

  // Queues (or finds) the version's request; the reference or the error
  // reaches the listener later. False when the cache refuses; may throw.
  virtual bool getFileReference(ZrFileRefListener* listener, const ZrDsId& id, const std::wstring& key,
                                const std::wstring& cacheName, uint32_t priority) = 0;
  // True with a reference when the version is cached already.
  virtual bool getCachedFileReference(const ZrDsId& id, std::unique_ptr<ZrFileRef>& ref, const std::wstring& key,
                                      bool& needsRelease) = 0;
  // True when the listener's pending request was found and cancelled.
  virtual bool cancelFileRefListener(const ZrDsId& id, const std::wstring& key, ZrFileRefListener* listener) = 0;
  virtual void reprioritizeDownload(const ZrDsId& id, const std::wstring& key, uint32_t priority) = 0;
  // Moves the referenced cached file (the reference is taken) to the full
  // local path: kReleased, kStillReferenced while another reference holds
  // it, kRetryRelease for a failure worth trying again, another value on
  // failure. An existing file at the path is never replaced.
  virtual int releaseFile(std::unique_ptr<ZrFileRef> ref, const std::wstring& path) = 0;
};
