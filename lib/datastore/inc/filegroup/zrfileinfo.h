#pragma once
// ZrFileInfo: one version of a file, held by its ZrFileGroup under the
// version's key. It describes one stored copy of the file's contents and the
// local bookkeeping about it. So far it carries what the file cache's
// references read: the name of the cache that holds the local copy ("Cache
// None" when no cache does, for example a copy in a synced folder).
//
// Thread safety: none; a version belongs to its group, which belongs to one
// thread at a time.

#include <string>

#include "object/zrobject.h"

class ZrFileInfo : public ZrObject {
 public:
  // The cache name of a version whose copy no cache holds.
  static constexpr const wchar_t* kCacheNone = L"Cache None";

  ZrFileInfo() = default;

  const std::wstring& getCacheName() const { return m_cacheName; }
  void setCacheName(const std::wstring& name);

 private:
  std::wstring m_cacheName = kCacheNone;
};
