#pragma once
// ZrVolValidateMessage: the body of "VolumeValidation", which the relay
// server sends when a request addressed a volume id that it does not serve:
// the id it serves and the id the request asked for.
//
// Record: "vid" (unsigned 32-bit, required here, unlike the optional "vid"
// of the requests) and "reqvid" (unsigned 32-bit, required); both 0 in a new
// object.
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>

#include "object/zrobject.h"

class ZrVolValidateMessage : public ZrObject {
 public:
  ZrVolValidateMessage() = default;
  ZrVolValidateMessage(uint32_t volumeId, uint32_t requestedVolumeId)
      : m_volumeId(volumeId), m_requestedVolumeId(requestedVolumeId) {}
  ~ZrVolValidateMessage() override;

  void exchange(ZrRecordExchange& ex) override;

  uint32_t getVolumeId() const { return m_volumeId; }
  uint32_t getRequestedVolumeId() const { return m_requestedVolumeId; }

 private:
  uint32_t m_volumeId = 0;
  uint32_t m_requestedVolumeId = 0;
};
