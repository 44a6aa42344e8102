#include "clientsession/zrfiletransferstatusimpl.h"

#include "event/zrtransferstatusentry.h"

namespace ZRIMPL {

const wchar_t* ZrFileTransferStatusImpl::getDsId() { return m_entry->m_dsId.getPath().c_str(); }

const wchar_t* ZrFileTransferStatusImpl::getDisplayName() { return m_entry->m_displayName.c_str(); }

int64_t ZrFileTransferStatusImpl::getBytesTransferred() { return m_entry->m_transferred; }

int64_t ZrFileTransferStatusImpl::getBytesTotal() { return m_entry->m_total; }

}  // namespace ZRIMPL
