#pragma once
// ZR::ZrDifferentialUploadStatus: the differential upload in progress, if any.
// Texts point into the object.

namespace ZR {

class ZrDifferentialUploadStatus {
 public:
  ZrDifferentialUploadStatus() = default;
  ZrDifferentialUploadStatus(const ZrDifferentialUploadStatus&) = default;
  ZrDifferentialUploadStatus& operator=(const ZrDifferentialUploadStatus&) = default;
  virtual ~ZrDifferentialUploadStatus() = default;

  virtual const wchar_t* getDsId() = 0;
  virtual const wchar_t* getDisplayName() = 0;
  // 0 to 3.
  virtual int getState() = 0;
};

}  // namespace ZR
