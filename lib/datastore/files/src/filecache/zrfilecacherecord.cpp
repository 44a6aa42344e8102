/*
 * Maps one cached file version between memory and its stored record, and builds the database path
 * of that record. One exchange routine serves both directions: the exchange object says whether it
 * loads or saves, and each field is read into its member or written from it. Path fields take
 * separate branches, since loading also accepts them as text.
 */
#include "filecache/zrfilecacherecord.h"

#include <utility>

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "storageprovider/zrstoragemanager.h"

namespace {

constexpr const char* kCacheNameField = "cache_name";
constexpr const char* kGroupPathField = "group_path";
constexpr const char* kGroupKeyField = "group_key";
constexpr const char* kStorageKeyField = "storage_key";
constexpr const char* kStorageClassField = "storage_class";
constexpr const char* kFilePathField = "file_path";
constexpr const char* kFileSizeField = "file_size";

// Loads a path field; a text field of the same name is taken as a path too
// (the form some stores were filled with). A missing field fails the load
// when required, else gives the empty path.
ZrPath loadPathField(const ZrRecord& record, const char* name, bool required) {
  // Just a wrong kind earns the second read; the status that read leaves is then judged by the
  // same two checks, so a field that is neither path nor text still throws.
  ZrPath path;
  int status = ZrRecordAccess::getPath(record, name, path);
  if (status == ZrRecordAccess::kWrongKind) {
    std::wstring text;
    status = ZrRecordAccess::getString(record, name, text);
    if (status == ZrRecordAccess::kFound) path = ZrPath(text);
  }
  if (status == ZrRecordAccess::kMissing && !required) return ZrPath();
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
  return path;
}

}  // namespace

ZrFileCacheRecord::ZrFileCacheRecord() = default;

ZrFileCacheRecord::ZrFileCacheRecord(std::wstring cacheName, const ZrDsId& groupPath, std::wstring groupKey,
                                     std::wstring storageKey, std::wstring storageClass, int64_t fileSize)
    : m_cacheName(std::move(cacheName)),
      m_groupPath(groupPath),
      m_groupKey(std::move(groupKey)),
      m_storageKey(std::move(storageKey)),
      m_storageClass(std::move(storageClass)),
      m_fileSize(fileSize) {}

ZrFileCacheRecord::~ZrFileCacheRecord() = default;

void ZrFileCacheRecord::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, kCacheNameField, m_cacheName);
  // A record without a group path fails to load, whereas a missing file path further down leaves
  // m_filePath empty. Saving writes path fields, also for a record loaded from text.
  if (ex.isLoading()) {
    m_groupPath = ZrDsId(loadPathField(ex.record(), kGroupPathField, true));
  } else {
    ZrRecordAccess::setPath(ex.record(), kGroupPathField, m_groupPath, ZrRecordAccess::kKeepFlags);
  }
  exchangeStringField(ex, kGroupKeyField, m_groupKey);
  exchangeStringFieldWithDefault(ex, kStorageKeyField, m_storageKey, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, kStorageClassField, m_storageClass, ZrRecordAccess::kKeepFlags);
  if (ex.isLoading()) {
    m_filePath = loadPathField(ex.record(), kFilePathField, false);
  } else {
    ZrRecordAccess::setPath(ex.record(), kFilePathField, m_filePath, ZrRecordAccess::kKeepFlags);
  }
  exchangeInt64Field(ex, kFileSizeField, m_fileSize);
}

// The cache name comes first, so the same version held by two caches gets two distinct paths.
ZrPath ZrFileCacheRecord::dbPath(const std::wstring& cacheName, const ZrDsId& groupPath, const std::wstring& groupKey) {
  ZrPath path(L"/");
  path.append(cacheName);
  path.append(groupPath.getPath());
  path.append(groupKey);
  return path;
}

// A stored key wins; otherwise one is derived from the file path on each call and not kept. With
// both empty the result is empty.
std::wstring ZrFileCacheRecord::getStorageKey() const {
  if (!m_storageKey.empty() || m_filePath.isEmpty()) return m_storageKey;
  std::wstring key;
  ZrStorageManager::makeLocalStorageKey(m_filePath, key);
  return key;
}
