// The EXIF record: every field optional, each with its own width, written
// only when the record has it or the value is not its default.

#include "photo/zrexifdata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrkingfisherobjecttypes.h"

namespace zrexifdata_test {
namespace {

TEST(ZrExifDataTest, DefaultsWriteOnlyTheFieldsTheRecordHas) {
  zrRegisterKingfisherObjectTypes();
  ZrRecord record;
  ZrExifData().save(record);
  EXPECT_EQ(record.usedFieldCount(), 0u);

  // Fields the record already has are written back with the defaults.
  record.getField("orientation").setValue(ZrValue(uint8_t{6}), ZrRecordField::kKeepFlags);
  record.getField("iso_speed").setValue(ZrValue(int16_t{100}), ZrRecordField::kKeepFlags);
  ZrExifData().save(record);
  EXPECT_EQ(record.usedFieldCount(), 2u);
  uint8_t orientation = 0;
  EXPECT_TRUE(record.lookupField("orientation").getUInt8(orientation));
  EXPECT_EQ(orientation, ZrExifData::kNotGiven);
  int16_t iso = 1;
  EXPECT_TRUE(record.lookupField("iso_speed").getInt16(iso));
  EXPECT_EQ(iso, 0);
}

TEST(ZrExifDataTest, ValuesRoundTripInTheirWidths) {
  zrRegisterKingfisherObjectTypes();
  ZrExifData exif;
  exif.description = L"dusk";
  exif.orientation = 1;
  exif.origDate = 1'600'000'000;
  exif.subsecDate = 65535;
  exif.fNum = 28;
  exif.isoSpeed = -3;
  exif.flash = 0;
  exif.whiteBalance = 2;
  exif.cameraModel = L"M1";
  exif.copyright = L"(c)";
  exif.colorSpace = 1;
  exif.xDimension = 4000;
  exif.yDimension = 3000;
  ZrRecord record;
  exif.save(record);
  EXPECT_EQ(record.getObjectType().getName(), L"ZrExifData");
  // A field not set stays out; the 8- and 16-bit fields read in their widths.
  EXPECT_FALSE(record.lookupField("metering_mode").isValid());
  EXPECT_FALSE(record.lookupField("artist").isValid());
  uint16_t subsec = 0;
  EXPECT_TRUE(record.lookupField("subsec_date").getUInt16(subsec));
  uint8_t flash = 1;
  EXPECT_TRUE(record.lookupField("flash").getUInt8(flash));
  EXPECT_EQ(flash, 0);

  ZrExifData back;
  back.load(record);
  EXPECT_EQ(back.description, L"dusk");
  EXPECT_EQ(back.orientation, 1);
  EXPECT_EQ(back.origDate, 1'600'000'000);
  EXPECT_EQ(back.subsecDate, 65535);
  EXPECT_EQ(back.fNum, 28);
  EXPECT_EQ(back.isoSpeed, -3);
  EXPECT_EQ(back.flash, 0);
  EXPECT_EQ(back.meteringMode, ZrExifData::kNotGiven);
  EXPECT_EQ(back.whiteBalance, 2);
  EXPECT_EQ(back.cameraModel, L"M1");
  EXPECT_EQ(back.copyright, L"(c)");
  EXPECT_EQ(back.colorSpace, 1);
  EXPECT_EQ(back.xDimension, 4000u);
  EXPECT_EQ(back.yDimension, 3000u);

  // A value of another kind loads as the default.
  record.getField("orientation").setString(L"up", ZrRecordField::kKeepFlags);
  back.load(record);
  EXPECT_EQ(back.orientation, ZrExifData::kNotGiven);
}

}  // namespace
}  // namespace zrexifdata_test
