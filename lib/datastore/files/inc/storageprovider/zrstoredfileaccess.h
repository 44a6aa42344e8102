#pragma once
// ZrStoredFileAccess: a storage manager as the connection layer reaches
// stored files: the sizer a file reply is measured with when it is built
// (ZrStoredFileSizer) and the reader its bytes are streamed from when it is
// sent (ZrStoredFileReader). installProcessAccess() puts the access of
// ZrStorageManager::instance() in use at start-up; without it no file reply
// can be built or sent.
//
// Thread safety: any thread; the storage manager's own locks apply. An
// access must outlive its installation.

#include <cstdint>
#include <memory>
#include <string>

#include "message/zrstoredfilesizer.h"
#include "protocol/zrstoredfilereader.h"

class ZrStorageManager;
class ZrStorageTxn;

class ZrStoredFileAccess : public ZrStoredFileReader, public ZrStoredFileSizer {
 public:
  explicit ZrStoredFileAccess(ZrStorageManager& manager) : m_manager(manager) {}
  ~ZrStoredFileAccess() override;

  // A read transaction of the manager on the key from the offset; the
  // manager's status, or its exception, on failure.
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) override;
  // The manager's size of the stored file; never throws.
  int32_t getStoredFileSize(const std::wstring& key, int64_t& size) override;
  // Throws ZrStorageException (status, text).
  void throwStorageError(int32_t status, const std::wstring& text) override;

  // Installs the access of the process's storage manager as the reader and
  // the sizer (once; later calls change nothing).
  static void installProcessAccess();

 private:
  ZrStorageManager& m_manager;
};
