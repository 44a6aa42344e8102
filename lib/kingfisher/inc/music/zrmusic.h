#pragma once
// ZrMusic: an audio file (MP3 or MPEG-4 audio) in the user's cloud store: a
// file group with what a music player keeps about a track. The client stores
// and passes these values; it computes none of them.
//
// Record, after the file group's fields: "bit_rate", "duration",
// "meta_size" (required, unsigned 32-bit: a record without one does not
// load), "play_count" (optional, 0), "playable" (optional, false),
// "position" (optional, 0), "rating" (optional signed 32-bit, -1 when not
// rated), "skip_count" (optional, 0), "last_mee_key" (optional text) and
// "audio_meta" (optional embedded ZrAudioMeta: written as the null value
// when the track has none and the record has the field; a sub-record of any
// other type loads as none).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "filegroup/zrfilegroup.h"
#include "music/zraudiometa.h"

class ZrMusic : public ZrFileGroup {
 public:
  static constexpr int32_t kNotRated = -1;

  ZrMusic();
  ~ZrMusic() override;

  void exchange(ZrRecordExchange& ex) override;

  uint32_t getBitRate() const { return m_bitRate; }
  void setBitRate(uint32_t rate) { m_bitRate = rate; }
  uint32_t getDuration() const { return m_duration; }
  void setDuration(uint32_t duration) { m_duration = duration; }
  uint32_t getMetaSize() const { return m_metaSize; }
  void setMetaSize(uint32_t size) { m_metaSize = size; }
  uint32_t getPlayCount() const { return m_playCount; }
  void setPlayCount(uint32_t count) { m_playCount = count; }
  bool isPlayable() const { return m_playable; }
  void setPlayable(bool playable) { m_playable = playable; }
  uint32_t getPosition() const { return m_position; }
  void setPosition(uint32_t position) { m_position = position; }
  int32_t getRating() const { return m_rating; }
  void setRating(int32_t rating) { m_rating = rating; }
  uint32_t getSkipCount() const { return m_skipCount; }
  void setSkipCount(uint32_t count) { m_skipCount = count; }
  const std::wstring& getLastMeeKey() const { return m_lastMeeKey; }
  void setLastMeeKey(const std::wstring& key) { m_lastMeeKey = key; }
  const ZrAudioMeta* getAudioMeta() const { return m_audioMeta.get(); }

 private:
  uint32_t m_bitRate = 0;
  uint32_t m_duration = 0;
  uint32_t m_metaSize = 0;
  uint32_t m_playCount = 0;
  bool m_playable = false;
  uint32_t m_position = 0;
  int32_t m_rating = kNotRated;
  uint32_t m_skipCount = 0;
  std::wstring m_lastMeeKey;
  std::unique_ptr<ZrAudioMeta> m_audioMeta;
};
