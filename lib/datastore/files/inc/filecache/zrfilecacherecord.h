#pragma once
// ZrFileCacheRecord: what the file-cache database ("filecache.db") keeps of
// one cached version, so that a cache knows its contents again after a
// restart: the cache's name, the file group's id, the version key, where the
// contents are stored (storage key and class) and their size. The record of
// a version lives under dbPath(): "/", the cache name, the group's id
// components and the version key.
//
// Records of older releases named the contents by a local path
// ("file_path") instead of a storage key; getStorageKey turns such a path
// into its "file://" key. New records leave the path empty.
//
// Thread safety: none; a record belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"
#include "util/zrpath.h"

class ZrFileCacheRecord : public ZrObject {
 public:
  // Empty fields (the object factory's record).
  ZrFileCacheRecord();
  ZrFileCacheRecord(std::wstring cacheName, const ZrDsId& groupPath, std::wstring groupKey, std::wstring storageKey,
                    std::wstring storageClass, int64_t fileSize);
  ~ZrFileCacheRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  // The database path of a cache's record of a version.
  static ZrPath dbPath(const std::wstring& cacheName, const ZrDsId& groupPath, const std::wstring& groupKey);

  const std::wstring& getCacheName() const { return m_cacheName; }
  const ZrDsId& getGroupPath() const { return m_groupPath; }
  const std::wstring& getGroupKey() const { return m_groupKey; }
  // The stored key, else the "file://" key of the file path (empty when
  // both are).
  std::wstring getStorageKey() const;
  const std::wstring& getStorageClass() const { return m_storageClass; }
  const ZrPath& getFilePath() const { return m_filePath; }
  void setFilePath(const ZrPath& path) { m_filePath = path; }
  int64_t getFileSize() const { return m_fileSize; }

 private:
  std::wstring m_cacheName;
  ZrDsId m_groupPath;
  std::wstring m_groupKey;
  std::wstring m_storageKey;
  std::wstring m_storageClass;
  ZrPath m_filePath;
  int64_t m_fileSize = 0;
};
