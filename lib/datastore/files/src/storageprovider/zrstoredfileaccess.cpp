#include "storageprovider/zrstoredfileaccess.h"

#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"

ZrStoredFileAccess::~ZrStoredFileAccess() = default;

int32_t ZrStoredFileAccess::createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) {
  std::unique_ptr<ZrURLStorageTxn> read;
  const int32_t status = m_manager.createReadTxn(key, offset, read);
  if (status == ZrStorageException::kSuccess) txn = std::move(read);
  return status;
}

int32_t ZrStoredFileAccess::getStoredFileSize(const std::wstring& key, int64_t& size) {
  return m_manager.size(key, size);
}

void ZrStoredFileAccess::throwStorageError(int32_t status, const std::wstring& text) {
  throw ZrStorageException(status, text);
}

void ZrStoredFileAccess::installProcessAccess() {
  // Never destroyed: connections may stream a reply while the process ends.
  static ZrStoredFileAccess* const s_access = [] {
    auto* access = new ZrStoredFileAccess(*ZrStorageManager::instance());
    ZrStoredFileReader::install(access);
    ZrStoredFileSizer::install(access);
    return access;
  }();
  (void)s_access;
}
