#pragma once
// ZR::ZrFileTransferStatus: one upload or download of a status event. Texts
// point into the object.

#include <cstdint>

namespace ZR {

class ZrFileTransferStatus {
 public:
  ZrFileTransferStatus() = default;
  ZrFileTransferStatus(const ZrFileTransferStatus&) = default;
  ZrFileTransferStatus& operator=(const ZrFileTransferStatus&) = default;
  virtual ~ZrFileTransferStatus() = default;

  virtual const wchar_t* getDsId() = 0;
  virtual const wchar_t* getDisplayName() = 0;
  virtual int64_t getBytesTransferred() = 0;
  virtual int64_t getBytesTotal() = 0;
};

}  // namespace ZR
