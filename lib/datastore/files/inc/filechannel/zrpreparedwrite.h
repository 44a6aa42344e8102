#pragma once
// ZrPreparedWrite: the write transaction of a version's new stored file
// (from its first byte), made and opened before the bytes arrive, so that
// the service end of a file channel creates the file while it waits for the
// save that precedes the transfer. The saver that stores the bytes takes
// the transaction when it was opened for the same key, storage class and
// size; otherwise, or when the file could not be created here, the saver
// makes its own as it does without one, and reports any failure then.
// Given up without being taken (the push refused, the channel closed), the
// transaction is dropped: its temporary file is removed and a file stored
// under the key before stays as it was.
//
// Thread safety: none; open and take run one after the other on the
// channel's serial task group, in either order (take before open leaves
// nothing for open to do).

#include <cstdint>
#include <memory>
#include <string>

class ZrStorageManager;
class ZrURLStorageTxn;

class ZrPreparedWrite {
 public:
  // The transaction of the size bytes of a new file under key; null when
  // the storage manager gives none (nothing is logged: the saver tries
  // again and reports).
  static std::unique_ptr<ZrPreparedWrite> make(ZrStorageManager& storage, const std::wstring& key,
                                               const std::wstring& storageClass, int64_t size);
  ~ZrPreparedWrite();
  ZrPreparedWrite(const ZrPreparedWrite&) = delete;
  ZrPreparedWrite& operator=(const ZrPreparedWrite&) = delete;

  // Creates the file; false, with the transaction given up, when it could
  // not be created or the transaction was taken or given up already.
  bool open();
  // The opened transaction when it is one of the size bytes from the start
  // of a new file under key with the storage class; null otherwise. Either
  // way nothing is left here.
  std::unique_ptr<ZrURLStorageTxn> take(const std::wstring& key, const std::wstring& storageClass, int64_t offset,
                                        int64_t size);

 private:
  ZrPreparedWrite(std::unique_ptr<ZrURLStorageTxn> txn, std::wstring key, std::wstring storageClass, int64_t size);

  std::unique_ptr<ZrURLStorageTxn> m_txn;
  const std::wstring m_key;
  const std::wstring m_storageClass;
  const int64_t m_size;
  bool m_opened = false;
};
