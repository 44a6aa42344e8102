// Images and photos as records: their fields after the file group's, the
// edit hash over the edit description, the embedded edit steps (kept only
// while they count, refused when of another class), the re-link of the
// original picture and the replication into a shared folder.

#include "photo/zrphoto.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "exception/zrexception.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "photo/zrimg.h"
#include "photo/zrphotoedits.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"
#include "util/zrpath.h"
#include "zrkingfisherobjecttypes.h"

namespace zrphoto_test {
namespace {

// Upper-case hexadecimal MD5 of the descriptions "rot2" and "rot3".
constexpr wchar_t kHashRot2[] = L"6D6138366FAAD120F7DEBD01C4627C29";
constexpr wchar_t kHashRot3[] = L"900771B4FFE1C4CF3CC3A38D4370B612";

// The record fields of the edit steps, used to check that a new photo writes none of them. A step
// whose field is not listed here is not covered by that check.
const char* const kEditFields[] = {"editCrop",
                                   "editRedEye",
                                   "editManualColor",
                                   "editAutoColor",
                                   "editAutoLightness",
                                   "editAutoLevels",
                                   "editAutoContrast",
                                   "editToGrayscale",
                                   "editManualShadows",
                                   "editManualHighlights",
                                   "editManualBrightness",
                                   "editManualContrast",
                                   "editManualSaturation",
                                   "editDeskew",
                                   "editSharpen"};

// Registers the object types before each test, since loadAs depends on them to find the class a
// record names. The two helpers give the tests a typed object and the text that the edit hash is
// taken over.
class ZrPhotoTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }

  // The object the record's type names, loaded from it.
  template <class T>
  static std::unique_ptr<T> loadAs(const ZrRecord& record) {
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
    T* typed = dynamic_cast<T*>(object.get());
    // Ownership moves only after the cast has succeeded. On a mismatch the first pointer still
    // owns the object and frees it, and the caller gets null. On success the release leaves the
    // returned pointer as the single owner.
    if (typed == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<T>(typed);
  }

  static std::wstring description(const ZrImg& image) {
    std::wostringstream os;
    image.writeEditDescription(os);
    return os.str();
  }
};

TEST_F(ZrPhotoTest, ImageFieldsRoundTripWithTheLocalHashFlagged) {
  ZrRecord fresh;
  ZrImg().save(fresh);
  EXPECT_TRUE(fresh.getObjectType().isA(ZrObjectType(L"ZrFileGroup")));
  // A new image writes the required texts and none of the optional fields.
  std::wstring text;
  // The text is compared only if the read succeeded, so a missing field fails the check even where
  // the expected text equals what the variable held before.
  EXPECT_TRUE(fresh.lookupField("variant_root").getString(text) && text.empty());
  EXPECT_TRUE(fresh.lookupField("master_edit_hash").getString(text) && text == L"NO_EDITS");
  EXPECT_TRUE(fresh.lookupField("fen_edit_hash").getString(text) && text == L"NONE");
  for (const char* optional : {"rotation", "caption", "source_width", "source_height", "local_edit_hash"}) {
    EXPECT_FALSE(fresh.lookupField(optional).isValid()) << optional;
  }

  ZrImg image;
  // The angle brackets come back as spaces: "a<b>c" is read as "a b c" below.
  image.setCaption(L"a<b>c");
  image.setSourceWidth(640);
  image.setSourceHeight(480);
  image.setVariantRoot(L"vr/1");
  image.setLocalEditHash(L"LOCAL");
  image.setFenEditHash(L"FEN");
  // Six quarter turns are kept as 6 mod 4 = 2, which is the number the record holds. Setting the
  // rotation also renews the master edit hash, so the loaded image below has the hash of "rot2".
  image.setRotation(6);
  ZrRecord record;
  image.save(record);
  EXPECT_EQ(record.lookupField("local_edit_hash").getFlags(), ZrRecordField::kLocal);
  uint32_t number = 0;
  EXPECT_TRUE(record.lookupField("rotation").getUInt32(number) && number == 2);
  EXPECT_TRUE(record.lookupField("source_width").getUInt32(number) && number == 640);

  std::unique_ptr<ZrImg> back = loadAs<ZrImg>(record);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getCaption(), L"a b c");
  EXPECT_EQ(back->getRotation(), 2u);
  EXPECT_EQ(back->getSourceWidth(), 640u);
  EXPECT_EQ(back->getSourceHeight(), 480u);
  EXPECT_EQ(back->getVariantRoot(), L"vr/1");
  EXPECT_EQ(back->getLocalEditHash(), L"LOCAL");
  EXPECT_EQ(back->getMasterEditHash(), kHashRot2);  // stored, not recomputed
  EXPECT_EQ(back->getFenEditHash(), L"FEN");
}

TEST_F(ZrPhotoTest, AnImageRecordWithoutARequiredTextDoesNotLoad) {
  const char* const required[] = {"variant_root", "master_edit_hash", "fen_edit_hash"};
  // A file group's record with the image's required texts but the one left
  // out (none for the last round, which loads), or with it of another kind.
  for (int left = 0; left <= 3; ++left) {
    ZrRecord record;
    ZrFileGroup().save(record);
    for (int i = 0; i < 3; ++i) {
      if (i != left) record.getField(required[i]).setString(L"x", ZrRecordField::kKeepFlags);
    }
    ZrImg image;
    if (left == 3) {
      EXPECT_NO_THROW(image.load(record));
      EXPECT_EQ(image.getFenEditHash(), L"x");
      continue;
    }
    EXPECT_THROW(image.load(record), ZrRecordException) << required[left];
    // The same record now has the field, but as a number. A required text of the wrong kind is
    // refused just like a missing one.
    record.getField(required[left]).setValue(ZrValue(uint32_t{1}), ZrRecordField::kKeepFlags);
    EXPECT_THROW(image.load(record), ZrRecordException) << required[left];
  }
}

TEST_F(ZrPhotoTest, RotationIsKeptInQuarterTurnsAndHashed) {
  struct Case {
    uint32_t set;
    uint32_t kept;
    const wchar_t* hash;
  };
  // The kept value is the set one mod 4: 5 gives 1, and 0xFFFFFFFF, which is 4294967295, gives 3.
  // A null hash means there is no fixed text to compare, so that case is checked only against
  // computeEditHash.
  const Case cases[] = {{5, 1, nullptr}, {4, 0, L""}, {2, 2, kHashRot2}, {0xFFFFFFFFu, 3, kHashRot3}};
  for (const Case& c : cases) {
    ZrPhoto photo;
    photo.setRotation(c.set);
    EXPECT_EQ(photo.getRotation(), c.kept) << c.set;
    if (c.hash != nullptr) {
      EXPECT_EQ(photo.getMasterEditHash(), c.hash) << c.set;
    }
    EXPECT_EQ(photo.getMasterEditHash(), photo.computeEditHash());
  }
  // An auto-colour edit and one quarter turn: "aco" then "rot1".
  ZrPhoto photo;
  // The step goes in before setRotation, because that call renews the stored hash and has to see
  // both edits.
  photo.getEdits().autoColor = std::make_unique<ZrPhotoEditAutoColor>();
  photo.setRotation(1);
  EXPECT_EQ(description(photo), L"acorot1");
  EXPECT_EQ(photo.getMasterEditHash(), L"4AD1DF564A49AF3E09D5A26C8B081EE0");
}

TEST_F(ZrPhotoTest, EditDescriptionNamesEveryStepInItsFixedOrder) {
  // The steps are filled in an order unlike the one they are written in. Grayscale, for example,
  // is set first and comes out last, as "tog".
  ZrPhotoEdits all;
  all.toGrayscale = std::make_unique<ZrPhotoEditToGrayscale>();
  all.deskew = std::make_unique<ZrPhotoEditDeskew>();  // angle 0 is still written
  all.crop = std::make_unique<ZrPhotoEditCrop>();
  all.crop->left = 10, all.crop->top = 20, all.crop->right = 30, all.crop->bottom = 40;
  all.sharpen = std::make_unique<ZrPhotoEditSharpen>();
  all.sharpen->type = 3;
  all.manualSaturation = std::make_unique<ZrPhotoEditManualSaturation>();
  all.manualSaturation->saturation = -7;
  all.manualContrast = std::make_unique<ZrPhotoEditManualContrast>();
  all.manualContrast->contrast = 4, all.manualContrast->curve = 1;
  all.manualBrightness = std::make_unique<ZrPhotoEditManualBrightness>();
  all.manualBrightness->brightness = -5, all.manualBrightness->curve = 2;
  all.manualHighlights = std::make_unique<ZrPhotoEditManualHighlights>();
  all.manualHighlights->highlights = 8;
  all.manualShadows = std::make_unique<ZrPhotoEditManualShadows>();
  all.manualShadows->shadows = 9;
  all.manualColor = std::make_unique<ZrPhotoEditManualColor>();
  all.manualColor->color = 1, all.manualColor->red = -1, all.manualColor->green = 0, all.manualColor->blue = 2;
  all.autoContrast = std::make_unique<ZrPhotoEditAutoContrast>();
  all.autoContrast->pctClippingLow = 3, all.autoContrast->pctClippingHigh = 4;
  all.autoLevels = std::make_unique<ZrPhotoEditAutoLevels>();
  all.autoLevels->pctClippingLow = 1, all.autoLevels->pctClippingHigh = 2;
  all.autoLightness = std::make_unique<ZrPhotoEditAutoLightness>();
  all.autoColor = std::make_unique<ZrPhotoEditAutoColor>();
  all.redEye = std::make_unique<ZrPhotoEditRedEye>();
  all.redEye->method = 1, all.redEye->glare = 2, all.redEye->darkness = 3;
  // Set order, whatever order the regions came in; a field that is no
  // number counts 0.
  all.redEye->redEyeRegions = {L"00005000060000700008", L"00012000340005600078", L"  042abcde0000900x"};
  std::wostringstream os;
  all.writeEditDescription(os);
  // Numbers follow the step's short name with no separator, and a minus sign is kept. "red123" is
  // method 1, glare 2 and darkness 3, followed by the regions. "mco1-102" is color 1, red -1,
  // green 0 and blue 2, and "mbr-52" is brightness -5 with curve 2.
  EXPECT_EQ(os.str(),
            L"red123"
            L"42090"
            L"5678"
            L"12345678"
            L"acoaliale12acn34mco1-102msh9mhi8mbr-52mcn41msn-7sha3cro10203040des0tog");
}

TEST_F(ZrPhotoTest, OnlyCountingEditsAreKept) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here, as the lambdas below capture nothing. Each one
    // fills a fresh ZrPhotoEdits, so no case sees the steps of another.
    void (*fill)(ZrPhotoEdits&);
    bool counts;
  };
  const Case cases[] = {
      {"none", [](ZrPhotoEdits&) {}, false},
      {"deskew 0", [](ZrPhotoEdits& e) { e.deskew = std::make_unique<ZrPhotoEditDeskew>(); }, false},
      {"deskew 1",
       [](ZrPhotoEdits& e) {
         e.deskew = std::make_unique<ZrPhotoEditDeskew>();
         e.deskew->angle = 1;
       },
       true},
      {"red eye without regions", [](ZrPhotoEdits& e) { e.redEye = std::make_unique<ZrPhotoEditRedEye>(); }, true},
      {"grey", [](ZrPhotoEdits& e) { e.toGrayscale = std::make_unique<ZrPhotoEditToGrayscale>(); }, true},
  };
  for (const Case& c : cases) {
    ZrPhotoEdits edits;
    c.fill(edits);
    // Being present is enough for the red-eye step, even without regions, and for grayscale. A
    // deskew counts only by its angle: 0 does not, 1 does.
    EXPECT_EQ(edits.hasEdits(), c.counts) << c.name;
  }
}

TEST_F(ZrPhotoTest, EditsTravelAsEmbeddedObjectsWithTheExtraFlag) {
  ZrRecord fresh;
  ZrPhoto().save(fresh);
  EXPECT_FALSE(fresh.lookupField("exif").isValid());
  for (const char* field : kEditFields) EXPECT_FALSE(fresh.lookupField(field).isValid()) << field;

  ZrPhoto photo;
  photo.getEdits().redEye = std::make_unique<ZrPhotoEditRedEye>();
  photo.getEdits().redEye->method = 4;
  photo.getEdits().redEye->redEyeRegions = {L"00001000020000300004"};
  photo.getEdits().manualBrightness = std::make_unique<ZrPhotoEditManualBrightness>();
  photo.getEdits().manualBrightness->brightness = -5;
  photo.getEdits().manualBrightness->curve = 2;
  photo.getEdits().autoContrast = std::make_unique<ZrPhotoEditAutoContrast>();
  photo.getEdits().autoContrast->pctClippingHigh = 6;
  photo.setRotation(3);
  ZrRecord record;
  photo.save(record);
  for (const char* field : {"editRedEye", "editManualBrightness", "editAutoContrast"}) {
    EXPECT_EQ(record.lookupField(field).getFlags(), ZrRecordField::kExtra) << field;
  }
  // The record starts unbound and getRecord attaches it to the object embedded in the field. Its
  // type name is what a later load uses to tell whether the step belongs there.
  ZrRecord redEye(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("editRedEye").getRecord(redEye));
  EXPECT_EQ(redEye.getObjectType().getName(), L"ZrPhotoEditRedEye");
  std::set<std::wstring> regions;
  redEye.lookupField("redEyeRegions").loadStringSet(regions);
  EXPECT_EQ(regions, std::set<std::wstring>{L"00001000020000300004"});
  EXPECT_FALSE(record.lookupField("editCrop").isValid());

  std::unique_ptr<ZrPhoto> back = loadAs<ZrPhoto>(record);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->hasEditsRecord());
  EXPECT_EQ(description(*back), description(photo));
  // Read in pieces: "red" with method 4, glare 0, darkness 0 and the region 1, 2, 3, 4; "acn" with
  // clipping 0 and 6; "mbr" with -5 and curve 2; then "rot3". The rotation is not an edit step but
  // closes the description.
  EXPECT_EQ(description(*back), L"red4001234acn06mbr-52rot3");
  EXPECT_EQ(back->getMasterEditHash(), photo.getMasterEditHash());
}

TEST_F(ZrPhotoTest, AStepOfAnotherClassOrThatDoesNotLoadIsDropped) {
  // Five edit fields, three of them unusable: a crop under the red-eye
  // field, an auto contrast under the auto-levels field, a sharpen step
  // whose "type" is a text. The crop and the auto contrast are taken.
  ZrRecord record;
  {
    ZrPhoto source;
    ZrPhotoEdits& e = source.getEdits();
    e.crop = std::make_unique<ZrPhotoEditCrop>();
    e.crop->left = 1, e.crop->top = 2, e.crop->right = 3, e.crop->bottom = 4;
    e.sharpen = std::make_unique<ZrPhotoEditSharpen>();
    e.sharpen->type = 2;
    e.autoContrast = std::make_unique<ZrPhotoEditAutoContrast>();
    source.save(record);
  }
  // The two objects below are valid in themselves and are only stored under the wrong field. What
  // rejects them is the class the field expects, not a failure to load.
  ZrPhotoEditCrop crop;
  ZrRecordField redEye = record.getField("editRedEye");
  ZrRecordAccess::saveObject(redEye, crop, ZrRecordField::kExtra);
  ZrPhotoEditAutoContrast contrast;
  ZrRecordField levels = record.getField("editAutoLevels");
  ZrRecordAccess::saveObject(levels, contrast, ZrRecordField::kExtra);
  ZrRecord sharpen(ZrRecord::kUnbound);
  // Binding lets the change to the embedded record reach the photo's record, so the load below
  // meets a sharpen step with the right class and an unreadable "type".
  ASSERT_TRUE(record.lookupField("editSharpen").bindRecord(sharpen));
  sharpen.getField("type").setValue(ZrValue(std::wstring(L"two")), ZrRecordField::kKeepFlags);

  ZrPhoto loaded;
  loaded.load(record);
  ASSERT_TRUE(loaded.hasEditsRecord());
  const ZrPhotoEdits& taken = loaded.getEdits();
  EXPECT_EQ(taken.redEye, nullptr);
  EXPECT_EQ(taken.autoLevels, nullptr);
  EXPECT_EQ(taken.sharpen, nullptr);
  ASSERT_NE(taken.crop, nullptr);
  EXPECT_EQ(taken.crop->bottom, 4u);
  ASSERT_NE(taken.autoContrast, nullptr);
  // Only the two usable steps are described: "acn" with its untouched clipping values 0 and 0,
  // then "cro" with 1, 2, 3 and 4. One bad step does not cost the photo its other steps.
  EXPECT_EQ(description(loaded), L"acn00cro1234");
}

TEST_F(ZrPhotoTest, ALoneDeskewByZeroLoadsAsNoEdits) {
  ZrRecord record;
  {
    ZrPhoto source;
    source.getEdits().deskew = std::make_unique<ZrPhotoEditDeskew>();
    // The grayscale step makes the edits count while the source is saved, so the deskew field gets
    // into the record. Setting the grayscale field to null afterwards leaves the deskew by 0 as
    // the only step.
    source.getEdits().toGrayscale = std::make_unique<ZrPhotoEditToGrayscale>();
    source.save(record);
  }
  record.getField("editToGrayscale").setValue(ZrValue(), ZrRecordField::kExtra);
  ZrPhoto photo;
  photo.load(record);
  // The deskew step is in the record, but it does not count as an edit, so the loaded photo holds
  // no edits at all rather than a set with one idle step.
  EXPECT_FALSE(photo.hasEditsRecord());
  EXPECT_EQ(description(photo), L"");

  // Saved again: the record's edit fields become null values, and a fresh
  // record gets none.
  photo.save(record);
  EXPECT_EQ(record.lookupField("editDeskew").getType(), ZrValue::kNull);
  EXPECT_EQ(record.lookupField("editDeskew").getFlags(), ZrRecordField::kExtra);
  ZrRecord fresh;
  photo.save(fresh);
  EXPECT_FALSE(fresh.lookupField("editDeskew").isValid());
}

TEST_F(ZrPhotoTest, ExifIsWrittenWhenHeldAndNeverReadBack) {
  ZrPhoto photo;
  ZrRecord without;
  photo.save(without);
  EXPECT_FALSE(without.lookupField("exif").isValid());
  // The answer depends on the save just made: false after one without EXIF data, true further down
  // after one that wrote it.
  EXPECT_FALSE(photo.isExifWritten());

  auto exif = std::make_unique<ZrExifData>();
  exif->cameraMake = L"Maker";
  photo.setExif(std::move(exif));
  ZrRecord record;
  photo.save(record);
  EXPECT_TRUE(photo.isExifWritten());
  EXPECT_EQ(record.lookupField("exif").getFlags(), ZrRecordField::kExtra);

  ZrPhoto loaded;
  // The load leaves the EXIF member null although the record has the field. A caller that needs
  // the data has to take it from the record, as the end of this test does.
  loaded.load(record);
  EXPECT_EQ(loaded.getExif(), nullptr);
  // The stored data stays in the record the photo is saved back into.
  loaded.save(record);
  ZrRecord stored(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("exif").getRecord(stored));
  std::wstring make;
  EXPECT_TRUE(stored.lookupField("camera_make").getString(make) && make == L"Maker");
}

// The "orig" version and two others; every version on the server.
class ZrPhotoReLinkTest : public ZrPhotoTest {
 protected:
  void SetUp() override {
    ZrPhotoTest::SetUp();
    // These two functions are shared by ZrFileInfo as a whole and not tied to one object. The
    // first opens a handle for a storage key and the second turns a path into a key, giving an
    // empty key for an empty path.
    ZrFileInfo::installStorageAccess(
        {[](const std::wstring& key) -> std::shared_ptr<ZrURLHandle> {
           // With position 0, rfind looks for the prefix at the start of the key only. A key such
           // as "old" therefore gets no handle.
           if (key.rfind(L"file://", 0) != 0) return nullptr;
           return std::make_shared<ZrURLHandle>(ZrURL(key), 0, -1, true);
         },
         [](const ZrPath& path) { return path.isEmpty() ? std::wstring() : ZrURL::fileText(path); }});
    ZrFileInfo version;
    version.setTotalSize(3);
    version.setPresentOnServer(true);
    version.setStorageKey(L"old");
    // Three entries start from the same version with size 3, key "old" and present on the server.
    // Two are in the global map and one in the local map, so the tests can tell which entries a
    // re-link touches.
    m_photo.addGlobalFile(version, ZrImg::kOriginalKey);
    m_photo.addGlobalFile(version, L"thumb");
    m_photo.getLocalMap()[L"local"] = version;
    m_photo.getEdits().autoColor = std::make_unique<ZrPhotoEditAutoColor>();
    m_photo.setRotation(3);
  }
  // Puts empty functions back, since the installed ones would otherwise outlast this fixture and
  // reach later tests in the same process.
  void TearDown() override { ZrFileInfo::installStorageAccess({}); }

  ZrPhoto m_photo;
  zrtest::TempDir m_dir;
};

TEST_F(ZrPhotoReLinkTest, LinksTheOriginalAndAsksForNewImages) {
  const std::string path = m_dir.path("new.jpg");
  zrtest::writeFile(path, "12345");
  ASSERT_TRUE(m_photo.reLinkToFile(zr::fromNarrow(path)));
  EXPECT_FALSE(m_photo.hasEditsRecord());
  // The hash is that of "rot3" alone. The auto-colour step is already gone when it is taken, while
  // the rotation is cleared only afterwards, so the stored hash does not describe the photo's
  // final rotation of 0.
  EXPECT_EQ(m_photo.getMasterEditHash(), kHashRot3);  // the rotation before the re-link
  EXPECT_EQ(m_photo.getRotation(), 0u);
  EXPECT_EQ(m_photo.getFenEditHash(), L"REGEN");
  const ZrFileInfo& orig = m_photo.getGlobalMap().at(ZrImg::kOriginalKey);
  EXPECT_EQ(orig.getStorageKey(), L"file://" + zr::fromNarrow(path));
  // The size is now that of the five bytes written above and no longer the 3 of the old version,
  // and the media type follows the new file's name. The other versions keep their old key.
  EXPECT_EQ(orig.getTotalSize(), 5);
  EXPECT_EQ(orig.getMediaType().getSubtype(), "jpeg");
  EXPECT_EQ(m_photo.getGlobalMap().at(L"thumb").getStorageKey(), L"old");
  EXPECT_EQ(m_photo.getLocalMap().at(L"local").getStorageKey(), L"old");
  // The mark is cleared in both maps, also for the versions whose key did not change.
  for (const auto* map : {&m_photo.getGlobalMap(), &m_photo.getLocalMap()}) {
    for (const auto& entry : *map) EXPECT_FALSE(entry.second.isPresentOnServer());
  }
}

TEST_F(ZrPhotoReLinkTest, AFailedLinkIsLoggedAndChangesNoImageField) {
  // The capture has to be in place before the call, because the log line is the only sign of the
  // reason: reLinkToFile itself just returns false.
  zrtest::LogCapture capture(zrGetLogger(L"libclient.scphoto"), ZR_LOG_ERROR);
  // This path lies in the temporary directory but no file is written there, so linking it fails
  // with an i/o error.
  const std::wstring missing = zr::fromNarrow(m_dir.path("gone.jpg"));
  EXPECT_FALSE(m_photo.reLinkToFile(missing));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"reLinkToFile " + missing + L" failed with i/o exception"));
  EXPECT_EQ(m_photo.getRotation(), 3u);
  EXPECT_EQ(m_photo.getFenEditHash(), L"NONE");
  EXPECT_EQ(m_photo.getGlobalMap().at(ZrImg::kOriginalKey).getStorageKey(), L"old");
  // "orig" is walked first and fails: the versions after it stay on the server.
  EXPECT_TRUE(m_photo.getGlobalMap().at(L"thumb").isPresentOnServer());
}

TEST_F(ZrPhotoTest, AReplicatedImageGetsNewDerivedImages) {
  ZrPhoto source;
  source.setDsId(ZrDsId(L"/zr/12/p"));
  ZrFileInfo version;
  version.setTotalSize(3);
  source.addGlobalFile(version, ZrImg::kOriginalKey);
  source.setFenEditHash(L"SERVICE");
  ZrPhoto destination;
  // The original version is carried over, while the destination's fen edit hash becomes "REGEN"
  // instead of the source's "SERVICE". The source keeps its own value, so replicating does not
  // mark it for new images.
  ZrImg::replicateAllVersions(source, ZrDsId(L"/zr/40/p"), destination);
  EXPECT_EQ(destination.getFenEditHash(), L"REGEN");
  EXPECT_EQ(destination.getGlobalMap().count(ZrImg::kOriginalKey), 1u);
  EXPECT_EQ(source.getFenEditHash(), L"SERVICE");
  // A destination that is no image only takes the group's replication.
  ZrFileGroup plain;
  ZrImg::replicateAllVersions(source, ZrDsId(L"/zr/40/q"), plain);
  EXPECT_EQ(plain.getGlobalMap().count(ZrImg::kOriginalKey), 1u);
}

}  // namespace
}  // namespace zrphoto_test
