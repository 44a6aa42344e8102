#pragma once
// ZrVideoInfo: the media information of a video file: the processing
// status of the video ("vpe_status", a required 32-bit field, 0 after
// construction) and the key of the processed video ("video_key", text; a
// record without it loads as "0", and it is written when the record already
// has it or the value is not "0"), after the fields of ZrMediaInfo.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "storage/zrmediainfo.h"

class ZrVideoInfo : public ZrMediaInfo {
 public:
  // The status updateStatus sets.
  static constexpr int32_t kStatusUpdated = 3;

  ZrVideoInfo() = default;
  ZrVideoInfo(const ZrVideoInfo&) = default;
  ZrVideoInfo& operator=(const ZrVideoInfo&) = default;
  ~ZrVideoInfo() override;

  void exchange(ZrRecordExchange& ex) override;
  // Sets "vpe_status" to 3, whatever it was.
  void updateStatus() override { m_vpeStatus = kStatusUpdated; }

  int32_t getVpeStatus() const { return m_vpeStatus; }
  void setVpeStatus(int32_t status) { m_vpeStatus = status; }
  const std::wstring& getVideoKey() const { return m_videoKey; }
  void setVideoKey(const std::wstring& key) { m_videoKey = key; }

 private:
  int32_t m_vpeStatus = 0;
  std::wstring m_videoKey;
};
