/*
 * Exchanges the fields of a music file with a record, after those of its base ZrFileGroup.
 */
#include "music/zrmusic.h"

#include "field/zrcloudfieldexchange.h"
#include "object/zrrecordaccess.h"

ZrMusic::ZrMusic() = default;
ZrMusic::~ZrMusic() = default;

void ZrMusic::exchange(ZrRecordExchange& ex) {
  ZrFileGroup::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  // These names are the keys in the record; renaming one would cut off values stored under the old
  // key.
  exchangeInt32Field(ex, "bit_rate", m_bitRate);
  exchangeInt32Field(ex, "duration", m_duration);
  exchangeInt32Field(ex, "meta_size", m_metaSize);
  exchangeInt32FieldWithDefault(ex, "play_count", m_playCount, 0, kFlags);
  exchangeBoolFieldWithDefault(ex, "playable", m_playable, false, kFlags);
  exchangeInt32FieldWithDefault(ex, "position", m_position, 0, kFlags);
  // Uses the signed exchange, and kNotRated instead of a number as the default.
  ZrCloudFieldExchange::exchangeSignedInt32(ex, "rating", m_rating, kNotRated, kFlags);
  exchangeInt32FieldWithDefault(ex, "skip_count", m_skipCount, 0, kFlags);
  exchangeStringFieldWithDefault(ex, "last_mee_key", m_lastMeeKey, kFlags);
  ZrCloudFieldExchange::exchangeEmbeddedObject(ex, "audio_meta", m_audioMeta, kFlags);
}
