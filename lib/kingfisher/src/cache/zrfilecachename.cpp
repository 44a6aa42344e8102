#include "cache/zrfilecachename.h"

#include <atomic>

#include "filecache/zrfilecache.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"

namespace {
namespace fcn {

ZrLogger* log() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.ZrFileCacheName");
  return logger;
}

struct Row {
  const wchar_t* name;
  std::atomic<int64_t> limit;
};

// In table order.
Row* table() {
  static Row rows[] = {{ZrFileCacheName::kSmallFile, ZrFileCacheName::kDefaultSmallFileLimit},
                       {ZrFileCacheName::kLargeFile, ZrFileCacheName::kDefaultLargeFileLimit},
                       {ZrFileCacheName::kMappedFile, ZrFileCacheName::kDefaultMappedFileLimit}};
  return rows;
}
constexpr int kRows = 3;
constexpr double kSmallShare = 0.5;

}  // namespace fcn
}  // namespace

std::wstring ZrFileCacheName::getCacheName(ZrFileGroup& group, const std::wstring& key, bool mapped) {
  if (key.empty()) {
    ZR_LOG_LOC(fcn::log(), ZR_LOG_ERROR, L"getCacheName: file info key empty " << group.getDsId());
    return ZrFileInfo::kCacheNone;
  }
  const ZrFileInfo* info = group.getFileInfoByKey(key.c_str());
  if (info == nullptr) {
    ZR_LOG_LOC(fcn::log(), ZR_LOG_ERROR,
               L"getCacheName: info not found " << group.getDsId() << L", file info key " << key);
    return ZrFileInfo::kCacheNone;
  }
  std::wstring result = info->getCacheName();
  if (result == ZrFileInfo::kCacheNone) result = chooseCacheName(info->getTotalSize(), mapped);
  ZR_LOG(fcn::log(), ZR_LOG_DEBUG2,
         L"getCacheName: filegroup " << group.getDsId() << L", key " << key << L", cache name " << result);
  return result;
}

std::wstring ZrFileCacheName::chooseCacheName(int64_t totalSize, bool mapped) {
  if (mapped) return kMappedFile;
  if (totalSize < 0) {
    ZR_LOG_LOC(fcn::log(), ZR_LOG_ERROR, L"getCacheName: total size not set ");
    return ZrFileInfo::kCacheNone;
  }
  const double half = static_cast<double>(getCacheLimit(kSmallFile)) * fcn::kSmallShare;
  return half > static_cast<double>(totalSize) ? kSmallFile : kLargeFile;
}

void ZrFileCacheName::registerCacheLimits(ZrFileCacheManager* manager) {
  if (manager == nullptr) manager = ZrFileCacheManager::instance();
  for (int i = 0; i < fcn::kRows; ++i) manager->setCacheLimit(fcn::table()[i].name, fcn::table()[i].limit.load());
}

void ZrFileCacheName::setCacheLimits(int64_t smallFile, int64_t largeFile, int64_t mappedFile) {
  const int64_t limits[fcn::kRows] = {smallFile, largeFile, mappedFile};
  for (int i = 0; i < fcn::kRows; ++i) {
    if (limits[i] != 0) fcn::table()[i].limit.store(limits[i]);
  }
}

int64_t ZrFileCacheName::getCacheLimit(const std::wstring& cacheName) {
  for (int i = 0; i < fcn::kRows; ++i) {
    if (cacheName == fcn::table()[i].name) return fcn::table()[i].limit.load();
  }
  return ZrFileCache::kNoLimit;
}
