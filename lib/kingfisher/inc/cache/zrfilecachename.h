#pragma once
// ZrFileCacheName: which of the client's file caches holds a downloaded file
// version, and the caches' size limits. There are three caches:
//
//   "small_file"   512 MiB   versions smaller than half this limit
//   "large_file"    16 GiB   every other version
//   "mapped_file"  128 GiB   versions for mapped folders
//
// A version whose record already names a cache keeps it, whatever its size;
// "Cache None" stands for no cache (a version whose size is not known, or a
// group without the version). The client may replace the limits (a zero
// keeps a limit as it is); registerCacheLimits hands the limits to the file
// cache manager when the client's file module starts.
//
// Logger "libclient.ZrFileCacheName".
//
// Thread safety: every operation may be called from any thread; the limits
// are read and replaced atomically, one at a time.

#include <cstdint>
#include <string>

class ZrFileCacheManager;
class ZrFileGroup;

class ZrFileCacheName {
 public:
  static constexpr wchar_t kSmallFile[] = L"small_file";
  static constexpr wchar_t kLargeFile[] = L"large_file";
  static constexpr wchar_t kMappedFile[] = L"mapped_file";
  static constexpr int64_t kDefaultSmallFileLimit = int64_t{512} << 20;
  static constexpr int64_t kDefaultLargeFileLimit = int64_t{16} << 30;
  static constexpr int64_t kDefaultMappedFileLimit = int64_t{128} << 30;

  // The cache of the group's version key: the one its record names, else
  // chooseCacheName of its total size. "Cache None" (logged) for an empty
  // key or a key the group does not hold.
  static std::wstring getCacheName(ZrFileGroup& group, const std::wstring& key, bool mapped);
  // The cache of a version of the size: "mapped_file" when mapped; "Cache
  // None" (logged) for a negative size; "small_file" below half the
  // "small_file" limit, else "large_file".
  static std::wstring chooseCacheName(int64_t totalSize, bool mapped);

  // Sets each cache's limit on the manager (the process's when null).
  static void registerCacheLimits(ZrFileCacheManager* manager = nullptr);
  // Replaces the limits; a zero keeps the limit it stands for.
  static void setCacheLimits(int64_t smallFile, int64_t largeFile, int64_t mappedFile);
  static int64_t getCacheLimit(const std::wstring& cacheName);
};
