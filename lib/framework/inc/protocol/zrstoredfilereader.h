#pragma once
// ZrStoredFileReader: how a connection opens the stored file whose range it
// streams behind a file reply. The storage manager implements it and
// installs itself at start-up; until then, and in tests, another reader may
// stand in. Without one, no file reply can be sent.
//
// Thread safety: install() and installed() may be called from any thread;
// an installed reader must answer on any thread and outlive its
// installation.

#include <cstdint>
#include <memory>
#include <string>

class ZrStorageTxn;

class ZrStoredFileReader {
 public:
  virtual ~ZrStoredFileReader();

  // Status 0 and a read transaction on the file stored under the key,
  // positioned at offset and owned by the caller; or the storage status of
  // the failure (3 when the key names no stored file). May throw the storage
  // layer's exception (ZrStorageException).
  virtual int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) = 0;

  // The reader in use, or null.
  static ZrStoredFileReader* installed();
  // Puts a reader (or null) in use and returns the one it replaces.
  static ZrStoredFileReader* install(ZrStoredFileReader* reader);
};
