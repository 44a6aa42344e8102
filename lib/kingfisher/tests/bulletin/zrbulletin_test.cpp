// Bulletin records: the display control, the bulletin with its locale maps
// and local counters, and the bulletin command.

#include "bulletin/zrbulletin.h"
#include "test_support/zrrecordwithout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bulletin/zrbulletincommand.h"
#include "exception/zrexception.h"
#include "field/zrcloudrecordfields.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "text/zrunicode.h"
#include "zrkingfisherobjecttypes.h"

namespace zrbulletin_test {
namespace {

using TextMap = zr_cloud_fields::TextMap;

// Returns a changed copy and leaves source as it is, so one good record can serve many cases.
ZrRecord withoutField(const ZrRecord& source, const std::string& dropped) {
  return zrtest::recordWithout(source, dropped);
}

// The object the object manager builds from the record's type, as T.
template <class T>
std::unique_ptr<T> loadAs(const ZrRecord& record) {
  // While this pointer owns the object, a failed cast simply returns null and the object is
  // destroyed here.
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
  T* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return nullptr;
  // Released only once the cast has succeeded, so that exactly one of the two pointers owns the
  // object.
  object.release();
  return std::unique_ptr<T>(typed);
}

// Turns a refused load into its message and a successful one into "", so tables can list both
// outcomes as plain text. Only ZrRecordException is caught; any other exception escapes and fails
// the test.
std::string loadFailure(ZrObject& object, const ZrRecord& record) {
  try {
    object.load(record);
  } catch (const ZrRecordException& e) {
    return zr::toNarrow(e.message());
  }
  return "";
}

class ZrBulletinTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }

  // Sets values at the edges of their types, so that a field stored too narrow or with the wrong
  // sign would come back changed: 65535 and 255 are the largest 16-bit and 8-bit values, and the
  // start time is negative.
  static ZrBulletin fullBulletin() {
    ZrBulletin bulletin;
    bulletin.setDsId(ZrDsId(L"/zr/5/b1"));
    bulletin.setStartTime(-7);
    // This is 1099511627776, too large for 32 bits. The 64-bit operand is needed, since shifting a
    // plain int this far is undefined.
    bulletin.setEndTime(int64_t{1} << 40);
    bulletin.setMaxTimesWs(65535);
    // Above 2147483647, so reading it as a signed 32-bit number would make it negative.
    bulletin.setMaxDisplayTime(4000000000u);
    bulletin.setMinInterval(3600);
    bulletin.setPublic(true);
    bulletin.setEnabled(true);
    bulletin.setPriority(255);
    bulletin.setDefaultLocale(L"en_US");
    bulletin.addTitle(L"en_US", L"Hello");
    bulletin.addTitle(L"de_DE", L"Hallo \u00fcberall");
    bulletin.addText(L"en_US", L"Something new");
    bulletin.setUrl(L"https://example.test/news");
    bulletin.setTimesWs(3);
    bulletin.setLastTimeWs(1700000000);
    return bulletin;
  }
};

// Reads the raw fields first and loads the object afterwards. A key misspelt the same way in
// saving and loading would survive the round trip alone, but not the direct reads.
TEST_F(ZrBulletinTest, RoundTripKeepsEveryFieldUnderItsKeyAndFlags) {
  ZrBulletin bulletin = fullBulletin();
  const ZrRecord parsed = zrtest::onTheWire(bulletin);
  // The record's own type comes first, followed by its ancestors up to the root.
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrBulletin.ZrBulletinControl.ZrDatastoreObject");

  int64_t i64 = 0;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  bool flag = false;
  std::wstring text;
  // The variables are reused from field to field, so each read must be seen to return 0 before its
  // value is compared; otherwise a value left by an earlier read could be checked.
  ASSERT_EQ(ZrRecordAccess::getInt64(parsed, "start_time", i64), 0);
  EXPECT_EQ(i64, -7);
  ASSERT_EQ(ZrRecordAccess::getInt64(parsed, "end_time", i64), 0);
  EXPECT_EQ(i64, int64_t{1} << 40);
  ASSERT_EQ(zr_cloud_fields::getUInt16(parsed, "max_times_ws", u16), 0);
  EXPECT_EQ(u16, 65535);
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "max_display_time", u32), 0);
  EXPECT_EQ(u32, 4000000000u);
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "min_interval", u32), 0);
  EXPECT_EQ(u32, 3600u);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "public", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "enabled", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(zr_cloud_fields::getUInt8(parsed, "priority", u8), 0);
  EXPECT_EQ(u8, 255);
  ASSERT_EQ(ZrRecordAccess::getString(parsed, "default_locale", text), 0);
  EXPECT_EQ(text, L"en_US");
  TextMap map;
  ASSERT_EQ(zr_cloud_fields::getTextMap(parsed, "title_map", map), 0);
  EXPECT_EQ(map, (TextMap{{L"de_DE", L"Hallo \u00fcberall"}, {L"en_US", L"Hello"}}));
  ASSERT_EQ(zr_cloud_fields::getTextMap(parsed, "text_map", map), 0);
  EXPECT_EQ(map, (TextMap{{L"en_US", L"Something new"}}));
  ASSERT_EQ(ZrRecordAccess::getString(parsed, "url", text), 0);
  EXPECT_EQ(text, L"https://example.test/news");
  ASSERT_EQ(zr_cloud_fields::getUInt16(parsed, "times_ws", u16), 0);
  EXPECT_EQ(u16, 3);
  ASSERT_EQ(ZrRecordAccess::getInt64(parsed, "last_time_ws", i64), 0);
  EXPECT_EQ(i64, 1700000000);

  // The display counters are local to this workspace; the rest is synced.
  for (const char* key : {"times_ws", "last_time_ws"}) {
    EXPECT_EQ(parsed.lookupField(key).getFlags(), ZrRecordField::kLocal) << key;
  }
  for (const char* key : {"start_time", "max_times_ws", "priority", "title_map", "text_map", "url"}) {
    EXPECT_EQ(parsed.lookupField(key).getFlags(), 0) << key;
  }

  // Goes through the object manager, so the record's type has to lead to the right class as well.
  std::unique_ptr<ZrBulletin> loaded = loadAs<ZrBulletin>(parsed);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getStartTime(), -7);
  EXPECT_EQ(loaded->getMaxTimesWs(), 65535);
  EXPECT_EQ(loaded->getMaxDisplayTime(), 4000000000u);
  EXPECT_EQ(loaded->getPriority(), 255);
  EXPECT_EQ(loaded->getDefaultLocale(), L"en_US");
  EXPECT_EQ(loaded->getTitleMap(), bulletin.getTitleMap());
  EXPECT_EQ(loaded->getTextMap(), bulletin.getTextMap());
  EXPECT_EQ(loaded->getUrl(), bulletin.getUrl());
  EXPECT_EQ(loaded->getTimesWs(), 3);
  EXPECT_EQ(loaded->getLastTimeWs(), 1700000000);
}

// A new bulletin omits its empty title map but writes its empty text map, because loading requires
// the latter.
TEST_F(ZrBulletinTest, NewBulletinWritesAnEmptyTextMapAndNoOptionalFields) {
  ZrBulletin bulletin;
  const ZrRecord parsed = zrtest::onTheWire(bulletin);
  for (const char* key : {"default_locale", "title_map", "times_ws", "last_time_ws"}) {
    EXPECT_FALSE(parsed.lookupField(key).isValid()) << key;
  }
  // Starts with an entry, so that an empty map afterwards proves the read cleared it.
  TextMap map{{L"x", L"y"}};
  EXPECT_EQ(zr_cloud_fields::getTextMap(parsed, "text_map", map), 0);
  EXPECT_TRUE(map.empty());

  std::unique_ptr<ZrBulletin> loaded = loadAs<ZrBulletin>(parsed);
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(loaded->isPublic());
  EXPECT_EQ(loaded->getStartTime(), 0);
  EXPECT_TRUE(loaded->getTitleMap().empty());
  EXPECT_TRUE(loaded->getUrl().empty());
}

// What each damaged record does on load: the optional locale and title map
// fall back to empty, every other field of the bulletin is required.
TEST_F(ZrBulletinTest, DamagedRecordsLoadOrFailByField) {
  // Every field is set here, so a getter that returns a default later on points to the damaged
  // field and not to one that was never filled.
  ZrBulletin full = fullBulletin();
  const ZrRecord good = zrtest::onTheWire(full);

  struct Case {
    const char* key;
    bool replaceWithNumber;  // else the field is removed
    const char* failure;     // "" when the record loads
  };
  // In these cases a removed field ends in status 2 and a field of the wrong type in status 1.
  // Optional fields give no message in either case.
  const Case cases[] = {
      {"title_map", false, ""},
      {"title_map", true, ""},
      {"default_locale", false, ""},
      {"default_locale", true, ""},
      {"times_ws", false, ""},
      {"last_time_ws", false, ""},
      {"text_map", false, "exchange of text_map failed with status 2"},
      {"text_map", true, "exchange of text_map failed with status 1"},
      {"url", false, "exchange of url failed with status 2"},
      {"priority", false, "exchange of priority failed with status 2"},
      {"public", true, "exchange of public failed with status 1"},
      {"enabled", false, "exchange of enabled failed with status 2"},
      {"start_time", false, "exchange of start_time failed with status 2"},
      {"end_time", false, "exchange of end_time failed with status 2"},
      {"max_times_ws", false, "exchange of max_times_ws failed with status 2"},
      {"max_display_time", false, "exchange of max_display_time failed with status 2"},
      {"min_interval", false, "exchange of min_interval failed with status 2"},
  };
  int loadedCount = 0;
  int refusedCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case starts again from the good record, so damage doesn't add up. A field to be
    // replaced is removed first and then written anew as a number.
    ZrRecord record = withoutField(good, c.key);
    if (c.replaceWithNumber) ZrRecordAccess::setInt64(record, c.key, 12, ZrRecordAccess::kKeepFlags);
    ZrBulletin bulletin;
    const std::string failure = loadFailure(bulletin, record);
    EXPECT_EQ(failure, c.failure);
    // A refused record has no values to compare, so the checks below are for loaded ones only.
    if (!failure.empty()) {
      ++refusedCount;
      continue;
    }
    ++loadedCount;
    // What was taken: the damaged field at its default, the rest intact.
    const std::string key = c.key;
    // Each line expects the default only when its own field is the damaged one. With key
    // "times_ws", the counter must be 0 while the title map and the locale are still filled.
    EXPECT_EQ(bulletin.getTitleMap().empty(), key == "title_map");
    EXPECT_EQ(bulletin.getDefaultLocale().empty(), key == "default_locale");
    EXPECT_EQ(bulletin.getTimesWs(), key == "times_ws" ? 0 : 3);
    EXPECT_EQ(bulletin.getLastTimeWs(), key == "last_time_ws" ? 0 : 1700000000);
    EXPECT_EQ(bulletin.getTextMap(), full.getTextMap());
    EXPECT_EQ(bulletin.getUrl(), full.getUrl());
  }
  // Six of the seventeen cases load and eleven are refused. A row added to the table must be
  // counted here too.
  EXPECT_EQ(loadedCount, 6);
  EXPECT_EQ(refusedCount, 11);

  // A text map entry that is not text refuses the whole record.
  ZrRecord badEntry = good;
  ZrRecord sub;
  // The nested record is taken out, given a number under a new locale and put back. The valid
  // en_US entry is still in it and doesn't save the load.
  badEntry.lookupField("text_map").getRecord(sub);
  ZrRecordAccess::setInt32(sub, "fr_FR", 1, ZrRecordAccess::kKeepFlags);
  badEntry.getField("text_map").setRecord(sub, ZrRecordAccess::kKeepFlags);
  ZrBulletin bulletin;
  EXPECT_EQ(loadFailure(bulletin, badEntry), "exchange of text_map failed with status 1");
}

TEST_F(ZrBulletinTest, SavingIntoAnExistingRecordRewritesTheMaps) {
  ZrBulletin first = fullBulletin();
  // This record already holds every field, counters included. It is saved into twice below, so the
  // second save meets the results of the first.
  ZrRecord record = zrtest::onTheWire(first);

  // The same bulletin later, with one title replaced and the others gone.
  ZrBulletin later;
  later.addTitle(L"fr_FR", L"Bonjour");
  // A second title for the same locale replaces the first, so "Salut" is what remains.
  later.addTitle(L"fr_FR", L"Salut");
  later.addText(L"en_US", L"Updated");
  later.setUrl(L"https://example.test/2");
  later.save(record);

  TextMap map;
  ASSERT_EQ(zr_cloud_fields::getTextMap(record, "title_map", map), 0);
  // The two old locales no longer count as entries when the map is read, although their fields are
  // still in the record.
  EXPECT_EQ(map, (TextMap{{L"fr_FR", L"Salut"}}));
  // Removed locales stay as null fields, so a merge sees them go.
  ZrRecord titles;
  ASSERT_TRUE(record.lookupField("title_map").getRecord(titles));
  EXPECT_EQ(titles.lookupField("en_US").getType(), ZrValue::kNull);
  // An existing locale field is rewritten even when it becomes empty.
  ZrBulletin cleared;
  // A new bulletin leaves out its empty locale when written to a fresh record. Here the field
  // exists already, so skipping it would leave the old en_US in place.
  cleared.save(record);
  ASSERT_TRUE(record.lookupField("default_locale").isValid());
  // The map still reads with status 0, now without entries, because null fields are passed over.
  EXPECT_EQ(zr_cloud_fields::getTextMap(record, "title_map", map), 0);
  EXPECT_TRUE(map.empty());
  // Counters already present are rewritten, keeping their local flag.
  uint16_t times = 9;
  ASSERT_EQ(zr_cloud_fields::getUInt16(record, "times_ws", times), 0);
  EXPECT_EQ(times, 0);
  EXPECT_EQ(record.lookupField("times_ws").getFlags(), ZrRecordField::kLocal);
}

// Both messages name the bulletin's path and the locale, so the id has to be set before anything
// is added.
TEST_F(ZrBulletinTest, AddingTitlesAndTextsIsLoggedAtDebugLevelTwo) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_DEBUG2);
  ZrBulletin bulletin;
  bulletin.setDsId(ZrDsId(L"/zr/5/b1"));
  bulletin.addTitle(L"de_DE", L"Eins");
  bulletin.addText(L"de_DE", L"Zwei");
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"Adding title to title map /zr/5/b1 with locale de_DE"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"Adding text to text map /zr/5/b1 with locale de_DE"));

  // One level lower, the same kind of call leaves no line, so the message belongs to level two
  // alone.
  zrtest::LogCapture quiet(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_DEBUG1);
  bulletin.addTitle(L"it_IT", L"Tre");
  EXPECT_TRUE(quiet.lines().empty());
}

// The command shares the control fields with the bulletin through their common base, and
// min_interval must come back along with the path of the bulletin it is for.
TEST_F(ZrBulletinTest, CommandNamesItsBulletin) {
  ZrBulletinCommand command;
  command.setBulletinDsId(ZrDsId(L"/zr/5/b1"));
  command.setMinInterval(60);
  const ZrRecord parsed = zrtest::onTheWire(command);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrBulletinCommand.ZrBulletinControl.ZrDatastoreObject");
  ZrPath path;
  ASSERT_EQ(ZrRecordAccess::getPath(parsed, "bulletin_p", path), 0);
  EXPECT_EQ(path.getPath(), L"/zr/5/b1");

  std::unique_ptr<ZrBulletinCommand> loaded = loadAs<ZrBulletinCommand>(parsed);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getBulletinDsId().getPath(), L"/zr/5/b1");
  EXPECT_EQ(loaded->getMinInterval(), 60u);

  ZrBulletinCommand incomplete;
  // The path is required: a command that names no bulletin is refused, with the same message form
  // as for the bulletin's own fields.
  EXPECT_EQ(loadFailure(incomplete, withoutField(parsed, "bulletin_p")), "exchange of bulletin_p failed with status 2");
  // A bare control record of a new object has all its fields, at 0.
  ZrBulletinControl control;
  // The base type can also be stored and created by itself, so it needs its own registration.
  std::unique_ptr<ZrBulletinControl> bare = loadAs<ZrBulletinControl>(zrtest::onTheWire(control));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->getEndTime(), 0);
}

}  // namespace
}  // namespace zrbulletin_test
