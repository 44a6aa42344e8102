/*
 * Sets up a storage write ahead of its use: make creates the transaction, open opens its handle,
 * and take gives it up to a caller whose write matches what was prepared. Null from make or take
 * means there is no prepared write to use.
 */
#include "filechannel/zrpreparedwrite.h"

#include <utility>

#include "exception/zrexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "url/zrurlhandle.h"

std::unique_ptr<ZrPreparedWrite> ZrPreparedWrite::make(ZrStorageManager& storage, const std::wstring& key,
                                                       const std::wstring& storageClass, int64_t size) {
  std::unique_ptr<ZrURLStorageTxn> txn;
  try {
    if (storage.createWriteTxn(key, storageClass, 0, size, txn) != 0 || !txn) return nullptr;
  } catch (const ZrException&) {
    return nullptr;
  }
  return std::unique_ptr<ZrPreparedWrite>(new ZrPreparedWrite(std::move(txn), key, storageClass, size));
}

ZrPreparedWrite::ZrPreparedWrite(std::unique_ptr<ZrURLStorageTxn> txn, std::wstring key, std::wstring storageClass,
                                 int64_t size)
    : m_txn(std::move(txn)), m_key(std::move(key)), m_storageClass(std::move(storageClass)), m_size(size) {}

ZrPreparedWrite::~ZrPreparedWrite() = default;

bool ZrPreparedWrite::open() {
  if (!m_txn || m_opened) return false;
  try {
    m_opened = m_txn->getHandle().open(ZrURLMode::kWrite);
  } catch (const ZrException&) {
    m_opened = false;
  }
  // After a failed open the transaction is gone, so a later open or take fails too.
  if (!m_opened) m_txn.reset();
  return m_opened;
}

std::unique_ptr<ZrURLStorageTxn> ZrPreparedWrite::take(const std::wstring& key, const std::wstring& storageClass,
                                                       int64_t offset, int64_t size) {
  // Moved out before the checks, so a mismatch uses it up as well: prepared for size 4096 and
  // asked for 1024, it returns null, and so does a later take with 4096.
  std::unique_ptr<ZrURLStorageTxn> txn = std::move(m_txn);
  if (!txn || !m_opened || offset != 0 || size != m_size || key != m_key || storageClass != m_storageClass) {
    return nullptr;
  }
  return txn;
}
