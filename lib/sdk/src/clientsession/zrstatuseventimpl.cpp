#include "clientsession/zrstatuseventimpl.h"

#include "clientsession/zrdifferentialuploadstatusimpl.h"
#include "clientsession/zrfiletransferstatusiteratorimpl.h"
#include "clientsession/zrwidecopy.h"
#include "event/zrstatusevent.h"

namespace ZRIMPL {

bool ZrStatusEventImpl::isConnected() { return m_event->m_connected; }

bool ZrStatusEventImpl::isSyncingMetadata() { return m_event->m_metasync; }

bool ZrStatusEventImpl::hasActiveUploads() { return !m_event->getActiveUploads().empty(); }

bool ZrStatusEventImpl::hasActiveDownloads() { return !m_event->getActiveDownloads().empty(); }

int ZrStatusEventImpl::getUploadBandwidth() { return m_event->m_uploadBw; }

int ZrStatusEventImpl::getDownloadBandwidth() { return m_event->m_downloadBw; }

int ZrStatusEventImpl::getUploadCount() { return static_cast<int>(m_event->m_uploadCount); }

int ZrStatusEventImpl::getDownloadCount() { return static_cast<int>(m_event->m_downloadCount); }

int64_t ZrStatusEventImpl::getUploadBytesRemaining() { return m_event->m_uploadBytesRemaining; }

int64_t ZrStatusEventImpl::getDownloadBytesRemaining() { return m_event->m_downloadBytesRemaining; }

bool ZrStatusEventImpl::isFileSystemBusy() { return !m_event->m_fswatch.empty() || !m_event->m_fsscan.empty(); }

wchar_t* ZrStatusEventImpl::getFileSystemWatchText() { return zrNewWideCopy(m_event->m_fswatch); }

wchar_t* ZrStatusEventImpl::getFileSystemScanText() { return zrNewWideCopy(m_event->m_fsscan); }

ZR::ZrFileTransferStatusIterator* ZrStatusEventImpl::getDownloads() {
  const auto& downloads = m_event->getActiveDownloads();
  return downloads.empty() ? nullptr : new ZrFileTransferStatusIteratorImpl(&downloads);
}

ZR::ZrFileTransferStatusIterator* ZrStatusEventImpl::getUploads() {
  const auto& uploads = m_event->getActiveUploads();
  return uploads.empty() ? nullptr : new ZrFileTransferStatusIteratorImpl(&uploads);
}

ZR::ZrDifferentialUploadStatus* ZrStatusEventImpl::getDifferentialUpload() {
  const auto& statuses = m_event->getDiffStatuses();
  return statuses.empty() ? nullptr : new ZrDifferentialUploadStatusImpl(&statuses.front());
}

}  // namespace ZRIMPL
