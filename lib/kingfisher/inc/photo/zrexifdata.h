#pragma once
// ZrExifData: the EXIF data of a photo as the photo service keeps it, stored
// as an embedded object under the photo record's "exif" field. The client
// only carries the values; it never reads them from the picture.
//
// Record (every field optional): "description", "camera_make",
// "camera_model", "artist", "copyright" (texts, default empty);
// "orientation", "exposure_program", "metering_mode", "light_source",
// "flash", "sensing_method", "exposure_mode", "white_balance" (8-bit
// unsigned, default 254, "not given"); "orig_date", "digi_date",
// "expo_time", "f_num", "exposure_bias", "focal_length" (64-bit signed,
// default 0); "subsec_date", "color_space" (16-bit unsigned), "iso_speed"
// (16-bit signed), "x_dimension", "y_dimension" (32-bit unsigned), default 0.
// A field is written when the record has it or the value is not its default.
//
// The values are plain public members: the class is a passive record.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrExifData : public ZrObject {
 public:
  // The default of the 8-bit fields.
  static constexpr uint8_t kNotGiven = 254;

  ZrExifData();
  ~ZrExifData() override;

  void exchange(ZrRecordExchange& ex) override;

  std::wstring description;
  uint8_t orientation = kNotGiven;
  int64_t origDate = 0;
  int64_t digiDate = 0;
  uint16_t subsecDate = 0;
  int64_t expoTime = 0;
  int64_t fNum = 0;
  uint8_t exposureProgram = kNotGiven;
  int16_t isoSpeed = 0;
  int64_t exposureBias = 0;
  uint8_t meteringMode = kNotGiven;
  uint8_t lightSource = kNotGiven;
  uint8_t flash = kNotGiven;
  int64_t focalLength = 0;
  uint8_t sensingMethod = kNotGiven;
  uint8_t exposureMode = kNotGiven;
  uint8_t whiteBalance = kNotGiven;
  std::wstring cameraMake;
  std::wstring cameraModel;
  std::wstring artist;
  std::wstring copyright;
  uint16_t colorSpace = 0;
  uint32_t xDimension = 0;
  uint32_t yDimension = 0;
};
