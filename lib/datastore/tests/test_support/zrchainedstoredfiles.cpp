#include "test_support/zrchainedstoredfiles.h"

#include <algorithm>
#include <utility>

#include "protocol/zrstoragetxn.h"
#include "storage/zrstorageexception.h"

namespace zrtest {

namespace {

// A read transaction that fails once it has read its limit.
class CutShortTxn : public ZrStorageTxn {
 public:
  CutShortTxn(std::unique_ptr<ZrStorageTxn> txn, int64_t limit) : m_txn(std::move(txn)), m_left(limit) {}
  int64_t getSize() override { return m_txn->getSize(); }
  int64_t read(ZrBufPosition& to, size_t n) override {
    if (m_left <= 0) return -1;
    const int64_t got = m_txn->read(to, std::min<size_t>(n, static_cast<size_t>(m_left)));
    if (got > 0) m_left -= got;
    return got;
  }

 private:
  std::unique_ptr<ZrStorageTxn> m_txn;
  int64_t m_left;
};

// The access's status, its exception's included.
int32_t openRead(ZrStoredFileAccess& access, const std::wstring& key, int64_t offset,
                 std::unique_ptr<ZrStorageTxn>& txn) {
  try {
    return access.createReadTxn(key, offset, txn);
  } catch (const ZrStorageException& e) {
    return e.getStatus();
  }
}

}  // namespace

ChainedStoredFiles::~ChainedStoredFiles() { uninstall(); }

void ChainedStoredFiles::install() {
  if (m_installed) return;
  m_previousReader = ZrStoredFileReader::install(this);
  m_previousSizer = ZrStoredFileSizer::install(this);
  m_installed = true;
}

void ChainedStoredFiles::uninstall() {
  if (!m_installed) return;
  ZrStoredFileReader::install(m_previousReader);
  ZrStoredFileSizer::install(m_previousSizer);
  m_installed = false;
}

int32_t ChainedStoredFiles::createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) {
  {
    ZrMutexLock lock(m_lock);
    m_offsets.push_back(offset);
  }
  int32_t status = openRead(m_first, key, offset, txn);
  if (status != 0) status = openRead(m_second, key, offset, txn);
  const int64_t limit = m_limit.load();
  if (status == 0 && limit >= 0) txn = std::make_unique<CutShortTxn>(std::move(txn), limit);
  return status;
}

int32_t ChainedStoredFiles::getStoredFileSize(const std::wstring& key, int64_t& size) {
  return m_first.getStoredFileSize(key, size) == 0 ? 0 : m_second.getStoredFileSize(key, size);
}

void ChainedStoredFiles::throwStorageError(int32_t status, const std::wstring& text) {
  throw ZrStorageException(status, text);
}

std::vector<int64_t> ChainedStoredFiles::readOffsets() {
  ZrMutexLock lock(m_lock);
  return m_offsets;
}

}  // namespace zrtest
