// Music records: three required numbers after the file group's fields, the
// optional ones with their defaults (rating -1), and the audio metadata
// object that no registered type fills.

#include "music/zrmusic.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "photo/zrexifdata.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrkingfisherobjecttypes.h"

namespace zrmusic_test {
namespace {

// Collects the names of the fields the iterator visits. The set drops visiting order and
// duplicates, so two records can be compared by name alone.
std::set<std::string> fieldNames(const ZrRecord& record) {
  std::set<std::string> names;
  for (auto it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.insert(it.field().getName());
  }
  return names;
}

// The types are registered before a record is turned back into an object by its type name. SetUp
// runs once for each test, so the registration is repeated within one process.
class ZrMusicTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }
};

TEST_F(ZrMusicTest, ANewTrackWritesOnlyItsRequiredNumbers) {
  ZrRecord group;
  ZrFileGroup().save(group);
  ZrRecord record;
  ZrMusic().save(record);
  EXPECT_TRUE(record.getObjectType().isA(ZrObjectType(L"ZrFileGroup")));
  std::set<std::string> added = fieldNames(record);
  // Taking away the names a plain file group writes leaves only what ZrMusic adds, so a new file
  // group field does not break this test.
  for (const std::string& name : fieldNames(group)) added.erase(name);
  EXPECT_EQ(added, (std::set<std::string>{"bit_rate", "duration", "meta_size"}));
  // Starts at 1 so that a read which leaves the variable alone cannot pass for the stored 0.
  uint32_t value = 1;
  EXPECT_TRUE(record.lookupField("bit_rate").getUInt32(value));
  EXPECT_EQ(value, 0u);
}

TEST_F(ZrMusicTest, FieldsRoundTripAndDefaultsFillTheGaps) {
  ZrMusic track;
  track.setBitRate(320);
  track.setDuration(215);
  track.setMetaSize(12);
  track.setPlayCount(7);
  track.setPlayable(true);
  track.setPosition(30);
  track.setRating(4);
  track.setSkipCount(2);
  track.setLastMeeKey(L"k1");
  ZrRecord record;
  track.save(record);
  int32_t rating = 0;
  // The rating is read as a signed number because its default is -1, unlike the unsigned counters.
  EXPECT_TRUE(record.lookupField("rating").getInt32(rating));
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
  auto* back = dynamic_cast<ZrMusic*>(object.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getBitRate(), 320u);
  EXPECT_EQ(back->getDuration(), 215u);
  EXPECT_EQ(back->getMetaSize(), 12u);
  EXPECT_EQ(back->getPlayCount(), 7u);
  EXPECT_TRUE(back->isPlayable());
  EXPECT_EQ(back->getPosition(), 30u);
  EXPECT_EQ(back->getRating(), 4);
  EXPECT_EQ(back->getSkipCount(), 2u);
  EXPECT_EQ(back->getLastMeeKey(), L"k1");

  // Without the optional fields: the defaults, rating -1 (not rated).
  ZrRecord bare;
  ZrMusic().save(bare);
  ZrMusic loaded;
  // Both values are set away from their defaults first. The load has to reset them, as the bare
  // record has neither field.
  loaded.setRating(5);
  loaded.setPlayable(true);
  loaded.load(bare);
  EXPECT_EQ(loaded.getRating(), ZrMusic::kNotRated);
  EXPECT_FALSE(loaded.isPlayable());
}

TEST_F(ZrMusicTest, ATrackWithoutARequiredNumberDoesNotLoad) {
  for (const char* required : {"bit_rate", "duration", "meta_size"}) {
    ZrRecord record;
    ZrFileGroup().save(record);
    for (const char* other : {"bit_rate", "duration", "meta_size"}) {
      // The std::string on the left makes this compare the texts and not the two pointers. Each
      // round therefore writes two of the three numbers.
      if (std::string(other) != required) record.getField(other).setUInt32(1, ZrRecordField::kKeepFlags);
    }
    ZrMusic track;
    EXPECT_THROW(track.load(record), ZrRecordException) << required;
  }
}

TEST_F(ZrMusicTest, AudioMetadataNeverLoadsAndANullIsWrittenBack) {
  ZrRecord record;
  ZrMusic().save(record);
  // An EXIF object serves as a storable object that is no audio metadata. The load leaves the
  // member null, and the save into the same record then replaces the embedded object with a null
  // value. A fresh record gets no such field, as the first test shows.
  ZrExifData other;
  ZrRecordField meta = record.getField("audio_meta");
  ZrRecordAccess::saveObject(meta, other, ZrRecordAccess::kKeepFlags);
  ZrMusic track;
  track.load(record);
  EXPECT_EQ(track.getAudioMeta(), nullptr);
  track.save(record);
  EXPECT_EQ(record.lookupField("audio_meta").getType(), ZrValue::kNull);
}

}  // namespace
}  // namespace zrmusic_test
