#pragma once
// ZrFsDownloadFileCache: the file cache as the download listener, the
// file releaser and the cloud mover use it: a reference on a version,
// queued as a download when it is not cached yet (delivered to the
// listener's callbacks), one that is cached already, the cancellation and
// new priority of a queued request, whether a failed download waits for
// the cache's own retry, the release of a cached file into a
// synced folder through the sync storage provider "FsSync", and the move
// of a file leaving a synced folder into a cache. One engine uses one
// file cache for all of these, so that the versions it saves land in the
// engine's own volume. ZrFsCacheManagerFileCache is a file cache manager
// behind it (the process's by default); tests give their own.
//
// Thread safety: any thread; the implementation guards its own state.

#include <cstdint>
#include <memory>
#include <string>

class ZrDsId;
class ZrFileGroup;
class ZrFileRef;
class ZrFileRefListener;
class ZrPath;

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
  // Whether a failed download of the version waits for the cache's own
  // retry: a request made meanwhile hears how the retry ends.
  virtual bool isRetryingDownload(const ZrDsId& id, const std::wstring& key) = 0;
  // Moves the referenced cached file (the reference is taken) to the full
  // local path: kReleased, kStillReferenced while another reference holds
  // it, kRetryRelease for a failure worth trying again, another value on
  // failure. An existing file at the path is never replaced.
  virtual int releaseFile(std::unique_ptr<ZrFileRef> ref, const std::wstring& path) = 0;
  // Moves the file at source (the version's local copy, in a synced
  // folder) into the cache named and stores the version's new storage key
  // in the group, saving it: 0 when done, else the file cache manager's
  // error code (the file stays at source).
  virtual int moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                          const ZrPath& source) = 0;
};
