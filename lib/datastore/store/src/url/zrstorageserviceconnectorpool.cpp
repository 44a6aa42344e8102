/*
 * Spreads requests over a fixed set of connectors, at least one, by handing them out in turn. The
 * pool owns the connectors and returns references, so it has to outlive their use.
 */
#include "url/zrstorageserviceconnectorpool.h"

#include <algorithm>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "url/zrstorageserviceconnector.h"

namespace {

ZrLogger* poolLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.storage.storage-service");
  return logger;
}

}  // namespace

// Array new builds the connectors from index 0 and, when one throws,
// destroys those already built in reverse order before the exception leaves;
// array delete destroys them from the highest index down.
ZrStorageServiceConnectorPool::ZrStorageServiceConnectorPool(uint32_t count)
    : m_count(std::max<uint32_t>(count, 1)), m_connectors(new ZrStorageServiceConnector[m_count]) {}

ZrStorageServiceConnectorPool::~ZrStorageServiceConnectorPool() = default;

// With three connectors the calls give 0, 1, 2, 0. Nothing is reserved: two threads can get the
// same connector, whose own lock then makes their requests take turns. m_lock covers only the
// choice.
ZrStorageServiceConnector& ZrStorageServiceConnectorPool::getConnector() {
  uint32_t i;
  {
    ZrMutexLock guard(m_lock);
    i = m_next;
    m_next = (i + 1) % m_count;
  }
  return m_connectors[i];
}

ZrStorageServiceConnector& ZrStorageServiceConnectorPool::connector(uint32_t index) {
  if (index >= m_count) {
    ZR_THROW(poolLog(), ZrStorageException(ZrStorageException::kInvalid,
                                           ZR_MSG(L"No connector " << index << L" in a pool of " << m_count)));
  }
  return m_connectors[index];
}

ZrStorageServiceConnectorPool& ZrStorageServiceConnectorPool::processPool() {
  // The constructor body runs within the static's one-time initialization, so callers can't get a
  // connector before plain http is allowed on it.
  struct ProcessPool {
    ZrStorageServiceConnectorPool pool{kProcessPoolCount};
    ProcessPool() {
      for (uint32_t i = 0; i < pool.count(); ++i) pool.connector(i).setPlainHttp(ZrPlainHttp::kAllowed);
    }
  };
  static ProcessPool process;
  return process.pool;
}

uint32_t ZrStorageServiceConnectorPool::clampConfiguredCount(int32_t configured) {
  return std::clamp(static_cast<uint32_t>(configured), kMinConfiguredCount, kMaxConfiguredCount);
}
