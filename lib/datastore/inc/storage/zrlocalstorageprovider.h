#pragma once
// ZrLocalStorageProvider: the storage provider (name "local") that keeps file
// contents as plain files on the local file system and names them with
// "file://" storage keys. The key of a local path is "file://", a "/" unless
// the path already begins with one, and the path's text; a relative path is
// first placed under the process's current directory. A storage key given as
// a path is turned into its URL text the same way (see ZrURL).
//
// The pool of file servers, the key creation for file-group versions and the
// transactions on the keys build on this class.
//
// The path of a key is its text after "file://" (makeBaseKey writes paths
// as they are, so nothing needs decoding).
//
// Thread safety: every operation takes the provider's recursive lock, so one
// provider may be shared by threads.

#include <cstdint>
#include <mutex>
#include <string>

#include "storage/zrstorageprovider.h"

class ZrPath;

class ZrLocalStorageProvider : public ZrStorageProvider {
 public:
  static constexpr const wchar_t* kName = L"local";
  static constexpr const wchar_t* kScheme = L"file://";

  ZrLocalStorageProvider() : ZrStorageProvider(kName, kScheme) {}

  // The "file://" key of a local path. Returns 0, or 5 for an empty path
  // (the key is then left as it was). Never throws.
  int32_t makeBaseKey(const ZrPath& path, std::wstring& key);
  // Unlinks the file the key names: 0; 3 when there is no such file (or
  // the key is not a "file://" key); 1, logged, when the unlink fails.
  // Reported by the result whatever the exceptions flag.
  int32_t remove(const std::wstring& key) override;

 private:
  std::recursive_mutex m_lock;
};
