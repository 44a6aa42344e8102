#pragma once
// ZR::ZrStatusEvent: one snapshot of the client's state (connection, metadata
// sync, transfers, file-system activity) given to ZrStatusListener. Texts are
// new copies; the iterators and the differential upload are new objects the
// caller deletes (null when there is none).

#include <cstdint>

namespace ZR {

class ZrDifferentialUploadStatus;
class ZrFileTransferStatusIterator;

class ZrStatusEvent {
 public:
  ZrStatusEvent() = default;
  ZrStatusEvent(const ZrStatusEvent&) = default;
  ZrStatusEvent& operator=(const ZrStatusEvent&) = default;
  virtual ~ZrStatusEvent() = default;

  virtual bool isConnected() = 0;
  virtual bool isSyncingMetadata() = 0;
  virtual bool hasActiveUploads() = 0;
  virtual bool hasActiveDownloads() = 0;
  virtual int getUploadBandwidth() = 0;
  virtual int getDownloadBandwidth() = 0;
  virtual int getUploadCount() = 0;
  virtual int getDownloadCount() = 0;
  virtual int64_t getUploadBytesRemaining() = 0;
  virtual int64_t getDownloadBytesRemaining() = 0;
  virtual bool isFileSystemBusy() = 0;
  virtual wchar_t* getFileSystemWatchText() = 0;
  virtual wchar_t* getFileSystemScanText() = 0;
  virtual ZrFileTransferStatusIterator* getDownloads() = 0;
  virtual ZrFileTransferStatusIterator* getUploads() = 0;
  virtual ZrDifferentialUploadStatus* getDifferentialUpload() = 0;
};

}  // namespace ZR
