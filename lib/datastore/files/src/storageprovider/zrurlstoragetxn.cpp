#include "storageprovider/zrurlstoragetxn.h"

#include <utility>

#include "url/zrurldevice.h"

ZrURLStorageTxn::ZrURLStorageTxn(const ZrURL& url, bool noException, int64_t offset, int64_t size)
    : m_handle(url, offset, size, noException), m_offset(offset) {}

ZrURLStorageTxn::ZrURLStorageTxn(const ZrURL& url, std::unique_ptr<ZrURLDevice> device, bool noException,
                                 int64_t offset)
    : m_handle(url, std::move(device), noException), m_offset(offset) {}

// An uncommitted transaction is given up by the handle's destructor, which
// closes with abort and never throws.
ZrURLStorageTxn::~ZrURLStorageTxn() = default;

bool ZrURLStorageTxn::commit() {
  m_committed = true;
  return m_handle.close(m_close);
}

int64_t ZrURLStorageTxn::getSize() {
  const int64_t size = m_handle.getSize();
  return size < 0 ? size : size - m_offset;
}

int64_t ZrURLStorageTxn::read(ZrBufPosition& to, size_t n) { return fillFromUrlHandle(to, m_handle, n); }
