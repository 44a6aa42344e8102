#pragma once
// ZRIMPL::ZrStatusEventImpl: the core's sync status event ("sync_status")
// as the host's ZR::ZrStatusEvent. Built on the stack around the core event
// for one statusChanged call; it copies nothing, and the iterators and the
// differential status it hands out point into the event, so all of them
// are valid only during that call. The transfer lists are filled from the
// sync status manager on their first use.
//
// Thread safety: used on the thread that delivers the event.

#include <cstdint>

#include "api/zrstatusevent.h"

class ZrStatusEvent;

namespace ZRIMPL {

class ZrStatusEventImpl : public ZR::ZrStatusEvent {
 public:
  explicit ZrStatusEventImpl(::ZrStatusEvent* event) : m_event(event) {}

  bool isConnected() override;
  bool isSyncingMetadata() override;
  bool hasActiveUploads() override;
  bool hasActiveDownloads() override;
  int getUploadBandwidth() override;
  int getDownloadBandwidth() override;
  int getUploadCount() override;
  int getDownloadCount() override;
  int64_t getUploadBytesRemaining() override;
  int64_t getDownloadBytesRemaining() override;
  bool isFileSystemBusy() override;
  wchar_t* getFileSystemWatchText() override;
  wchar_t* getFileSystemScanText() override;
  ZR::ZrFileTransferStatusIterator* getDownloads() override;
  ZR::ZrFileTransferStatusIterator* getUploads() override;
  ZR::ZrDifferentialUploadStatus* getDifferentialUpload() override;

 private:
  ::ZrStatusEvent* const m_event;
};

}  // namespace ZRIMPL
