#pragma once
// ZR::ZrFileTransferStatusIterator: walks the transfers of a status event.

namespace ZR {

class ZrFileTransferStatus;

class ZrFileTransferStatusIterator {
 public:
  ZrFileTransferStatusIterator() = default;
  ZrFileTransferStatusIterator(const ZrFileTransferStatusIterator&) = default;
  ZrFileTransferStatusIterator& operator=(const ZrFileTransferStatusIterator&) = default;
  virtual ~ZrFileTransferStatusIterator() = default;

  virtual bool hasNext() = 0;
  // A new status the caller deletes; null when exhausted.
  virtual ZrFileTransferStatus* next() = 0;
};

}  // namespace ZR
