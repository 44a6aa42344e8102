#pragma once
// ZrFileUploadOutcomeListener: what the client end of a file channel tells
// about the uploads it was asked to make once the service has answered
// their "PushFile": completed (the service stored the bytes, or held the
// same contents already) or failed with the service's status code. The
// sync manager implements it and sets itself on the channel while it runs;
// it ignores answers of a channel that is no longer the one it uses.
//
// Thread safety: called on the channel's task group with the channel's lock
// held; an implementation only posts work and returns.

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"

class ZrFileChannel;

class ZrFileUploadOutcomeListener {
 public:
  virtual ~ZrFileUploadOutcomeListener() = default;

  // The version is on the service (code 0 or 6).
  virtual void uploadCompleted(const ZrDsId& groupPath, const std::wstring& key, ZrFileChannel* channel) = 0;
  // The service refused or could not complete the upload with this code.
  virtual void uploadFailed(const std::wstring& key, const ZrDsId& groupPath, int32_t code, ZrFileChannel* channel) = 0;
};
