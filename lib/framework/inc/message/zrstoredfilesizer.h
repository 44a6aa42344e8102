#pragma once
// ZrStoredFileSizer: how a file reply learns the size of the stored file it
// sends a range of. The storage manager implements it and installs itself at
// start-up; until then, and in tests, another sizer may stand in.
//
// Thread safety: install() and installed() may be called from any thread;
// an installed sizer must answer on any thread and outlive its installation.

#include <cstdint>
#include <string>

class ZrStoredFileSizer {
 public:
  virtual ~ZrStoredFileSizer();

  // Status 0 and the size of the file stored under the key, or the storage
  // status of the failed lookup (3 when the key names no stored file).
  virtual int32_t getStoredFileSize(const std::wstring& key, int64_t& size) = 0;
  // Throws the storage layer's exception (ZrStorageException) with the
  // status and the text.
  virtual void throwStorageError(int32_t status, const std::wstring& text) = 0;

  // The sizer in use, or null.
  static ZrStoredFileSizer* installed();
  // Puts a sizer (or null) in use and returns the one it replaces.
  static ZrStoredFileSizer* install(ZrStoredFileSizer* sizer);
};
