#include "clientsession/zrfiletransferstatusiteratorimpl.h"

#include "clientsession/zrfiletransferstatusimpl.h"
#include "event/zrtransferstatusentry.h"

namespace ZRIMPL {

bool ZrFileTransferStatusIteratorImpl::hasNext() { return m_position < m_entries->size(); }

ZR::ZrFileTransferStatus* ZrFileTransferStatusIteratorImpl::next() {
  if (!hasNext()) return nullptr;
  return new ZrFileTransferStatusImpl(&(*m_entries)[m_position++]);
}

}  // namespace ZRIMPL
