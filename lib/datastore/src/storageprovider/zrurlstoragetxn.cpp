#include "storageprovider/zrurlstoragetxn.h"

#include "exception/zrexception.h"
#include "log/zrlog.h"

namespace {

ZrLogger* storageTxnLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.storage.manager");
  return s_log;
}

}  // namespace

ZrURLStorageTxn::ZrURLStorageTxn(const ZrURL& url, bool noException, int64_t offset, int64_t size)
    : m_handle(url, offset, size, noException), m_offset(offset) {}

ZrURLStorageTxn::~ZrURLStorageTxn() {
  if (m_committed) return;
  try {
    commit();
  } catch (...) {
    ZR_LOG_LOC(storageTxnLog(), ZR_LOG_ERROR, L"commit threw an exception");
  }
}

bool ZrURLStorageTxn::commit() {
  m_committed = true;
  m_handle.close(m_close);
  return true;
}

int64_t ZrURLStorageTxn::getSize() {
  const int64_t size = m_handle.getSize();
  return size < 0 ? size : size - m_offset;
}

int64_t ZrURLStorageTxn::read(ZrBufPosition& to, size_t n) { return fillFromUrlHandle(to, m_handle, n); }
