/*
 * Exchanges the Exif data of a photo with a record, field by field after the ZrObject part. Each
 * field has a default and the same flags.
 */
#include "photo/zrexifdata.h"

#include "field/zrcloudfieldexchange.h"
#include "object/zrrecordaccess.h"

ZrExifData::ZrExifData() = default;
ZrExifData::~ZrExifData() = default;

void ZrExifData::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  using F = ZrCloudFieldExchange;
  exchangeStringFieldWithDefault(ex, "description", description, kFlags);
  // Coded fields such as this one default to kNotGiven, while dates, measures and sizes default to
  // 0.
  F::exchangeUInt8(ex, "orientation", orientation, kNotGiven, kFlags);
  exchangeInt64FieldWithDefault(ex, "orig_date", origDate, 0, kFlags);
  exchangeInt64FieldWithDefault(ex, "digi_date", digiDate, 0, kFlags);
  F::exchangeUInt16(ex, "subsec_date", subsecDate, 0, kFlags);
  // Exposure time, f-number, exposure bias and focal length travel as 64-bit integers, so whoever
  // fills and whoever reads them must agree on how a fraction is packed.
  exchangeInt64FieldWithDefault(ex, "expo_time", expoTime, 0, kFlags);
  exchangeInt64FieldWithDefault(ex, "f_num", fNum, 0, kFlags);
  F::exchangeUInt8(ex, "exposure_program", exposureProgram, kNotGiven, kFlags);
  F::exchangeInt16(ex, "iso_speed", isoSpeed, 0, kFlags);
  exchangeInt64FieldWithDefault(ex, "exposure_bias", exposureBias, 0, kFlags);
  F::exchangeUInt8(ex, "metering_mode", meteringMode, kNotGiven, kFlags);
  F::exchangeUInt8(ex, "light_source", lightSource, kNotGiven, kFlags);
  // In Exif, 0 is a real value here: the flash did not fire.
  F::exchangeUInt8(ex, "flash", flash, kNotGiven, kFlags);
  exchangeInt64FieldWithDefault(ex, "focal_length", focalLength, 0, kFlags);
  F::exchangeUInt8(ex, "sensing_method", sensingMethod, kNotGiven, kFlags);
  F::exchangeUInt8(ex, "exposure_mode", exposureMode, kNotGiven, kFlags);
  F::exchangeUInt8(ex, "white_balance", whiteBalance, kNotGiven, kFlags);
  exchangeStringFieldWithDefault(ex, "camera_make", cameraMake, kFlags);
  exchangeStringFieldWithDefault(ex, "camera_model", cameraModel, kFlags);
  exchangeStringFieldWithDefault(ex, "artist", artist, kFlags);
  exchangeStringFieldWithDefault(ex, "copyright", copyright, kFlags);
  // Exif codes sRGB as 1 and uncalibrated as 65535, which is why this field needs 16 bits.
  F::exchangeUInt16(ex, "color_space", colorSpace, 0, kFlags);
  exchangeInt32FieldWithDefault(ex, "x_dimension", xDimension, 0, kFlags);
  exchangeInt32FieldWithDefault(ex, "y_dimension", yDimension, 0, kFlags);
}
