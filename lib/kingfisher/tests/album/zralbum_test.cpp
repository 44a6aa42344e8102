// Albums as records (through the three stores, required numbers, the
// default permission set) and the sharing of photo collections: the
// requests saved, in order, through a session over a volume that journals
// them, with the pending requests of the collections in a result set.

#include "album/zralbum.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "album/zrphotocollection.h"
#include "dsobject/zrrefvector.h"
#include "dsobject/zrresultset.h"
#include "dsobject/zrtestresultset.h"
#include "exception/zrexception.h"
#include "folder/zrfolder.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrdatastoresession.h"
#include "session/zrsessiontestsupport.h"
#include "share/zrpermsetupdaterequest.h"
#include "share/zrsharelistaddrequest.h"
#include "share/zrsharelistrmvrequest.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwithout.h"
#include "test_support/zrthroughstores.h"
#include "zrkingfisherobjecttypes.h"

namespace zralbum_test {
namespace {

// Checks albums at two levels: ZrAlbum objects are written to records and loaded back on their
// own, while ZrPhotoCollection calls run through m_session into JournalingVolume, which notes
// saves and removals and keeps the saved records. The sharing tests first place albums and earlier
// requests in m_rs, then make one call, then read the journal for order and savedOf for content.
// Permission sets are compared as text made by entriesOf. The path here is the session's working
// directory, and a newly made request shows up in the journal under exactly this path, while an
// earlier one keeps its own, such as /zr/12/r3.
constexpr wchar_t kWorking[] = L"/zr/12";

// Turns a set into one line of text so that a single comparison covers its entries and its
// collection permissions. Comments 3 and files 1 with collection permissions 1 give "comments=3
// files=1 col=1"; a set without entries gives just the "col=" part. Entries appear in the
// iterator's order, and the expected strings rely on it being alphabetical.
std::wstring entriesOf(const ZrPermissionsSet& set) {
  std::wstring text;
  std::wstring key;
  uint32_t value = 0;
  // next() fills key and value and returns false at the end, so neither is read after the last
  // entry.
  for (ZrPermissionsSet::EntryIterator it = set.entries(); it.next(key, value);) {
    text += key + L"=" + std::to_wstring(value) + L" ";
  }
  return text + L"col=" + std::to_wstring(set.getCollectionPermissions());
}

// Builds a set from key and value pairs. Collection permissions are fixed at 1, which is why texts
// made from these sets end in "col=1".
ZrPermissionsSet setOf(std::initializer_list<std::pair<const wchar_t*, uint32_t>> entries) {
  ZrPermissionsSet set;
  for (const auto& [key, value] : entries) set.setPermission(key, value);
  set.setCollectionPermissions(1);
  return set;
}

class ZrAlbumTest : public ::testing::Test {
 protected:
  // Runs before every test, because createFromRecord can only build classes whose types have been
  // registered.
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }
};

// Stores one album with its fields set and one with only an id, and checks each stored copy by
// itself. The first shows that values survive, the second which fields are left out and what
// loading does then.
TEST_F(ZrAlbumTest, FieldsRoundTripThroughTheStores) {
  ZrAlbum album;
  album.setDsId(ZrDsId(L"/zr/12/a1"));
  // A negative rank shows that the sign survives storing.
  album.setSortRank(-40);
  album.setAlbumType(2);
  album.setCoverPhotoDsId(ZrDsId(L"/zr/12/p9"));
  album.setReadOnly(true);
  album.setGroupAlbum(true);
  album.setUnannouncedPhotos(true);
  ZrAlbum fresh;
  fresh.setDsId(ZrDsId(L"/zr/12/a2"));

  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(album.getRecord())) {
    // Names the store in a failure message, since the same checks run for each of them.
    SCOPED_TRACE(stored.store);
    EXPECT_TRUE(stored.record.getObjectType().isA(ZrObjectType(L"ZrCollection")));
    for (const char* key : {"sort_rank", "album_type", "cover_photo_dsid", "read_only", "group_album"}) {
      EXPECT_EQ(stored.record.lookupField(key).getFlags(), 0) << key;
    }
    // The class is chosen from the record's own type, so the cast below also proves that the type
    // was stored properly. object keeps ownership and back only borrows from it.
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
    auto* back = dynamic_cast<ZrAlbum*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getSortRank(), -40);
    EXPECT_EQ(back->getAlbumType(), 2);
    EXPECT_EQ(back->getCoverPhotoDsId().getPath(), L"/zr/12/p9");
    EXPECT_TRUE(back->isReadOnly());
    EXPECT_TRUE(back->isGroupAlbum());
    EXPECT_TRUE(back->hasUnannouncedPhotos());
    // The test never sets these permissions: they come from creating the album and must survive
    // storing as well.
    EXPECT_EQ(entriesOf(back->getPermissionSet(L"default_perms")), L"comments=3 files=1 share_list=1 col=1");
  }
  // A new album writes its two required numbers and none of the optional
  // fields, and loads back with its defaults.
  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(fresh.getRecord())) {
    SCOPED_TRACE(stored.store);
    for (const char* key : {"cover_photo_dsid", "read_only", "group_album", "unannounced_photos"}) {
      // lookupField still returns something for an absent field; isValid() tells whether it was
      // there.
      EXPECT_FALSE(stored.record.lookupField(key).isValid()) << key;
    }
    ZrAlbum back;
    // Set to true before loading, so that the false expected below proves load resets an absent
    // flag and doesn't just leave it alone.
    back.setReadOnly(true);
    back.load(stored.record);
    EXPECT_EQ(back.getSortRank(), ZrAlbum::kNewSortRank);
    EXPECT_EQ(back.getAlbumType(), ZrAlbum::kNewAlbumType);
    EXPECT_FALSE(back.isReadOnly());
    EXPECT_TRUE(back.getCoverPhotoDsId().isEmpty());
  }
}

// Drops one field at a time from an otherwise good record, so that a throw can only be due to that
// field. A fresh album for each key keeps one failed load from affecting the next.
TEST_F(ZrAlbumTest, ARecordWithoutARequiredNumberDoesNotLoad) {
  const ZrRecord good = ZrAlbum().getRecord();
  for (const char* key : {"sort_rank", "album_type"}) {
    ZrAlbum album;
    EXPECT_THROW(album.load(zrtest::recordWithout(good, key)), ZrRecordException) << key;
  }
}

TEST_F(ZrAlbumTest, NewAlbumsAndFoldersShareTheirPicturesReadOnly) {
  // The album and the folder differ in one entry only: the pictures are under "files" for an album
  // and under "gallery" for a folder, both at 1.
  EXPECT_EQ(entriesOf(ZrAlbum().getPermissionSet(L"default_perms")), L"comments=3 files=1 share_list=1 col=1");
  EXPECT_EQ(entriesOf(ZrFolder().getPermissionSet(L"default_perms")), L"comments=3 gallery=1 share_list=1 col=1");
  // Giving the default again replaces what was there.
  ZrAlbum album;
  // Raises files from 1 to 3, so that the 1 expected below can only come from the default being
  // given again.
  album.getPermissionSet(L"default_perms").setPermission(L"files", 3);
  ZrPhotoCollection(&album, L"files").initDefaultPermissions();
  EXPECT_EQ(entriesOf(album.getPermissionSet(L"default_perms")), L"comments=3 files=1 share_list=1 col=1");
}

// A remote volume that journals the records saved and removed through it.
class JournalingVolume : public zrsessiontest::FakeRemoteVolume {
 public:
  JournalingVolume() : FakeRemoteVolume(1, ZrVolume::OK) {}
  // Notes the save before returning saveStatus, so a save that is told to fail still appears in
  // the journal and in saved. The path is read from the record as it is at that moment.
  int32_t saveRecord(const ZrAuthToken&, ZrRecord& record, uint32_t) override {
    journal.push_back(L"save " + record.getObjectType().getName() + L" " +
                      ZrDatastoreObject::readDsId(record).getPath());
    saved.push_back(record);
    return saveStatus;
  }
  // Succeeds whatever saveStatus says, and leaves saved untouched: a record saved earlier and then
  // removed would still be found by savedOf.
  int32_t removeRecord(const ZrAuthToken&, const ZrDsId& path, uint32_t, uint32_t) override {
    journal.push_back(L"remove " + path.getPath());
    return ZrVolume::OK;
  }
  // The saved records of the type, loaded.
  template <class T>
  std::vector<T> savedOf(const wchar_t* type) const {
    std::vector<T> out;
    for (const ZrRecord& record : saved) {
      // Compares the exact type name, so records of derived types are skipped. The results keep
      // the order of the saves, which lets tests refer to them by index.
      if (record.getObjectType().getName() != type) continue;
      out.emplace_back();
      out.back().load(record);
    }
    return out;
  }

  // Saves and removals share one list, so a test can check their order relative to each other.
  std::vector<std::wstring> journal;
  std::vector<ZrRecord> saved;
  // A test sets this to another status to make later saves fail.
  int32_t saveStatus = ZrVolume::OK;
};

// Albums in a result set, whose pending vectors can hold requests, and a
// session over the journaling volume working in bucket 12.
class ZrPhotoCollectionTest : public ZrAlbumTest {
 protected:
  // Returns the pointer handed back by the result set, so that tests and the code under test work
  // on its member. The downcast holds because the object passed in is a ZrAlbum.
  ZrAlbum* putAlbum(const wchar_t* dsId) {
    auto album = std::make_shared<ZrAlbum>();
    album->setDsId(ZrDsId(dsId));
    return static_cast<ZrAlbum*>(m_rs.impl->takeObject(album, false));
  }
  // A request taken into the result set and entered in the vector.
  void putPending(ZrRefVector& vector, std::shared_ptr<ZrDatastoreObject> request) {
    // The request must be in the result set first, because the vector is given the member returned
    // here and not the caller's shared pointer.
    ZrDatastoreObject* member = m_rs.impl->takeObject(std::move(request), false);
    // The vector is opened before each entry, so several calls can fill the same one.
    vector.open();
    vector.pushBack(member);
  }
  // Only builds the request; it becomes pending when passed to putPending. The order of targets is
  // kept and matters in comparisons through targetsOf.
  static std::shared_ptr<ZrShareListAddRequest> addRequest(const wchar_t* dsId, const wchar_t* recipient,
                                                           const wchar_t* key, std::vector<ZrDsId> targets) {
    auto request = std::make_shared<ZrShareListAddRequest>();
    request->setDsId(ZrDsId(dsId));
    request->setRecipName(recipient);
    request->setPermsetKey(key);
    for (const ZrDsId& target : targets) request->addColPath(target);
    return request;
  }
  // Lists the target paths in the request's order, so comparisons check order as well as content.
  static std::vector<std::wstring> targetsOf(const ZrShareRequestBase& request) {
    std::vector<std::wstring> paths;
    for (const ZrDsId& id : request.getColPaths()) paths.push_back(id.getPath());
    return paths;
  }

  zrtest::TestResultSet m_rs;
  // Must stay declared before m_session, which holds its address: members are built in this order
  // and destroyed in reverse, so the volume outlives the session.
  JournalingVolume m_volume;
  ZrDatastoreSession m_session{&m_volume, nullptr, ZrDsId(kWorking)};
};

TEST_F(ZrPhotoCollectionTest, SharingAsksForTheAddressAloneInOneRequest) {
  ZrAlbum* first = putAlbum(L"/zr/12/a1");
  ZrAlbum* second = putAlbum(L"/zr/12/a2");
  ASSERT_EQ(
      ZrPhotoCollection::sharePhotoCollections(L" \tBob@Example.COM\r\n", L"Our trip", m_session, {first, second}),
      ZrVolume::OK);

  // Two albums lead to a single save, so the recipient gets one request naming both.
  EXPECT_EQ(m_volume.journal, std::vector<std::wstring>{L"save ZrShareListAddRequest /zr/12"});
  const auto requests = m_volume.savedOf<ZrShareListAddRequest>(L"ZrShareListAddRequest");
  ASSERT_EQ(requests.size(), 1u);
  const ZrShareListAddRequest& request = requests[0];
  EXPECT_EQ(request.getRecipName(), L"bob@example.com");
  EXPECT_EQ(request.getPermsetKey(), L"default_perms");
  EXPECT_TRUE(request.getSendEmail());
  EXPECT_EQ(request.getEmailMsg(), L"Our trip");
  EXPECT_EQ(request.getStatusCode(), ZrPhotoCollection::kRequestPending);
  EXPECT_EQ(targetsOf(request), (std::vector<std::wstring>{L"/zr/12/a1", L"/zr/12/a2"}));
  // Nothing wider than the address: no anonymous set asked for, no reshare.
  for (const ZrAlbum* album : {first, second}) {
    EXPECT_FALSE(album->getReshare());
    EXPECT_FALSE(album->hasPermissionSet(L"anon"));
  }
}

// Four earlier requests test the matching. The first has another recipient and the second another
// permission set key, so both stay as they are. The third and fourth match on recipient and key
// and must lose the album before the new request is saved.
TEST_F(ZrPhotoCollectionTest, EarlierRequestsForTheAddressLoseTheAlbumFirst) {
  ZrAlbum* album = putAlbum(L"/zr/12/a1");
  const ZrDsId other(L"/zr/12/a7");
  putPending(album->getPendingSharesVector(),
             addRequest(L"/zr/12/r1", L"carol@example.com", L"default_perms", {album->getDsId()}));
  putPending(album->getPendingSharesVector(),
             addRequest(L"/zr/12/r2", L"bob@example.com", L"public", {album->getDsId()}));
  // Names a second album besides the shared one, to show that only the shared one is taken out and
  // /zr/12/a7 stays.
  putPending(album->getPendingSharesVector(),
             addRequest(L"/zr/12/r3", L"bob@example.com", L"default_perms", {other, album->getDsId()}));
  auto unshare = std::make_shared<ZrShareListRmvRequest>();
  unshare->setDsId(ZrDsId(L"/zr/12/r4"));
  unshare->setRecipName(L"bob@example.com");
  unshare->setPermsetKey(L"default_perms");
  unshare->addColPath(album->getDsId());
  putPending(album->getPendingUnsharesVector(), unshare);

  // The capitals show that the address is brought to lower case before it is compared with the
  // pending requests; otherwise r3 and r4 would not match.
  ASSERT_EQ(ZrPhotoCollection::sharePhotoCollections(L"BOB@example.com", L"", m_session, {album}), ZrVolume::OK);
  // The changed requests come before the new one, so the album is out of the old ones by the time
  // it is asked for again. r1 and r2 are absent because they were not changed.
  EXPECT_EQ(m_volume.journal,
            (std::vector<std::wstring>{L"save ZrShareListAddRequest /zr/12/r3", L"save ZrShareListRmvRequest /zr/12/r4",
                                       L"save ZrShareListAddRequest /zr/12"}));
  const auto adds = m_volume.savedOf<ZrShareListAddRequest>(L"ZrShareListAddRequest");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(targetsOf(adds[0]), std::vector<std::wstring>{L"/zr/12/a7"});
  EXPECT_EQ(targetsOf(adds[1]), std::vector<std::wstring>{L"/zr/12/a1"});
  const auto removes = m_volume.savedOf<ZrShareListRmvRequest>(L"ZrShareListRmvRequest");
  ASSERT_EQ(removes.size(), 1u);
  // The album was the only target of r4. The emptied request is saved in that state, not removed.
  EXPECT_TRUE(targetsOf(removes[0]).empty());
}

// Unsharing takes one album and cleans the address just as sharing does, but saves a remove
// request instead of an add request.
TEST_F(ZrPhotoCollectionTest, UnsharingAsksToRemoveTheAddress) {
  ZrAlbum* album = putAlbum(L"/zr/12/a1");
  ASSERT_EQ(ZrPhotoCollection::unsharePhotoCollection(album, L"  Dave@Example.com\n", m_session), ZrVolume::OK);
  const auto removes = m_volume.savedOf<ZrShareListRmvRequest>(L"ZrShareListRmvRequest");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].getRecipName(), L"dave@example.com");
  EXPECT_EQ(removes[0].getPermsetKey(), L"default_perms");
  EXPECT_EQ(removes[0].getStatusCode(), ZrPhotoCollection::kRequestPending);
  EXPECT_EQ(targetsOf(removes[0]), std::vector<std::wstring>{L"/zr/12/a1"});
}

TEST_F(ZrPhotoCollectionTest, IncompleteRequestsAndFailedSavesAreReported) {
  zrtest::LogCapture errors(zrGetLogger(L"client.photo_collection"), ZR_LOG_ERROR);
  ZrAlbum* album = putAlbum(L"/zr/12/a1");
  // Only white space, so nothing is left of the address after trimming.
  EXPECT_EQ(ZrPhotoCollection::sharePhotoCollections(L" \r\n", L"", m_session, {album}), ZrVolume::ERROR);
  EXPECT_EQ(ZrPhotoCollection::sharePhotoCollections(L"bob@example.com", L"", m_session, {}), ZrVolume::ERROR);
  // One null entry refuses the whole call, even though the other album is valid; the empty journal
  // below shows that nothing was saved for it.
  EXPECT_EQ(ZrPhotoCollection::sharePhotoCollections(L"bob@example.com", L"", m_session, {album, nullptr}),
            ZrVolume::ERROR);
  EXPECT_EQ(ZrPhotoCollection::unsharePhotoCollection(nullptr, L"bob@example.com", m_session), ZrVolume::ERROR);
  EXPECT_TRUE(m_volume.journal.empty());
  // One error line for each of the four refused calls.
  EXPECT_EQ(errors.lines().size(), 4u);

  // Drops the earlier lines, so that the match below can only come from the failed save.
  errors.clear();
  m_volume.saveStatus = ZrVolume::ERROR;
  EXPECT_EQ(ZrPhotoCollection::sharePhotoCollections(L"bob@example.com", L"", m_session, {album}), ZrVolume::ERROR);
  // The number in the message is the status the volume returned, here ZrVolume::ERROR.
  EXPECT_TRUE(zrtest::anyLineContains(errors.lines(), L"save failed with status 3"));
}

// Starts with the album's own default set: comments is 3 and writable, files is 1 and not, and a
// key found nowhere is not writable either.
TEST_F(ZrPhotoCollectionTest, APendingDefaultSetDecidesWhatIsWritable) {
  ZrAlbum* album = putAlbum(L"/zr/12/a1");
  const ZrPhotoCollection pictures(album, L"files");
  EXPECT_TRUE(pictures.isWritable(L"comments"));
  EXPECT_FALSE(pictures.isWritable(L"files"));
  EXPECT_FALSE(pictures.isWritable(L"nothing"));

  // Lowers the album's own value to 1, so that a true answer for comments can only come from a
  // pending update.
  album->getPermissionSet(L"default_perms").setPermission(L"comments", 1);
  // The first update carries no default set, the second one gives files 3
  // and comments 3; the third would take them back but comes too late.
  auto publicOnly = std::make_shared<ZrPermSetUpdateRequest>();
  publicOnly->setDsId(ZrDsId(L"/zr/12/u1"));
  publicOnly->setPermissionsSet(L"public", setOf({{L"files", 3}}));
  auto widening = std::make_shared<ZrPermSetUpdateRequest>();
  widening->setDsId(ZrDsId(L"/zr/12/u2"));
  widening->setPermissionsSet(L"default_perms", setOf({{L"files", 3}, {L"comments", 3}}));
  auto narrowing = std::make_shared<ZrPermSetUpdateRequest>();
  narrowing->setDsId(ZrDsId(L"/zr/12/u3"));
  narrowing->setPermissionsSet(L"default_perms", setOf({{L"files", 1}, {L"comments", 1}}));
  // The order of this list is the order of the pending vector, and the expectations below depend
  // on it.
  for (const auto& update : {publicOnly, widening, narrowing}) {
    putPending(album->getPendingAccessUpdatesVector(), update);
  }
  // "comments" is in the album's own set: the walk stops at the first update.
  EXPECT_FALSE(pictures.isWritable(L"comments"));
  // Without own sets, nothing stops the walk at the first update any more. It reaches the second,
  // which gives 3 for both keys, and ends there before the third could bring them back to 1.
  album->getPermissionSets().clear();
  EXPECT_TRUE(pictures.isWritable(L"comments"));
  EXPECT_TRUE(pictures.isWritable(L"files"));
}

TEST_F(ZrPhotoCollectionTest, AnonymousAccessIsGivenOnlyWhenAskedFor) {
  ZrAlbum* album = putAlbum(L"/zr/12/a1");
  auto earlier = std::make_shared<ZrPermSetUpdateRequest>();
  earlier->setDsId(ZrDsId(L"/zr/12/u1"));
  // This set has nothing to do with anonymous access. It is here to show that replacing a pending
  // update doesn't lose what it asked for.
  earlier->setPermissionsSet(L"public", setOf({{L"files", 1}}));
  putPending(album->getPendingAccessUpdatesVector(), earlier);

  // Besides asking for the "anon" set, the call turns on resharing for the album, which is why the
  // album itself is saved too.
  ZrPhotoCollection(album, L"files").setAnonymousPermissions(m_session);
  EXPECT_TRUE(album->getReshare());
  // The earlier update's record goes, the new request carries its sets on,
  // then the album is saved.
  EXPECT_EQ(m_volume.journal, (std::vector<std::wstring>{L"remove /zr/12/u1", L"save ZrPermSetUpdateRequest /zr/12",
                                                         L"save ZrAlbum /zr/12/a1"}));
  const auto updates = m_volume.savedOf<ZrPermSetUpdateRequest>(L"ZrPermSetUpdateRequest");
  ASSERT_EQ(updates.size(), 1u);
  const ZrPermSetUpdateRequest::PermissionSets& sets = updates[0].getPermissionSets();
  // "anon" is new and "public" was taken over from the removed update u1.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(entriesOf(sets.at(L"anon")), L"comments=3 files=1 share_list=1 col=1");
  EXPECT_EQ(entriesOf(sets.at(L"public")), L"files=1 col=1");
  EXPECT_EQ(updates[0].getStatusCode(), ZrPhotoCollection::kRequestPending);
  ASSERT_EQ(updates[0].getColPaths().size(), 1u);
  EXPECT_EQ(updates[0].getColPaths()[0].getPath(), L"/zr/12/a1");
}

// The changes raise comments to 3 and don't mention files. The request must hold the merged
// result: comments from the changes, files still at 1 from the album's own set.
TEST_F(ZrPhotoCollectionTest, ChangesMergeIntoTheCollectionsOwnSets) {
  ZrAlbum* album = putAlbum(L"/zr/12/a1");
  album->getPermissionSets()[L"public"] = setOf({{L"files", 1}, {L"comments", 1}});
  ZrPermissionsSet publicChanges;
  publicChanges.setPermission(L"comments", 3);
  // The expected text ends in "col=1", so this 7 must not replace the collection permissions of
  // the album's own set.
  publicChanges.setCollectionPermissions(7);
  ZrPhotoCollection(album, L"files")
      .updatePermissionSets(ZrPermissionsSet(), ZrPermissionsSet(), publicChanges, m_session);
  const auto updates = m_volume.savedOf<ZrPermSetUpdateRequest>(L"ZrPermSetUpdateRequest");
  ASSERT_EQ(updates.size(), 1u);
  const ZrPermSetUpdateRequest::PermissionSets& sets = updates[0].getPermissionSets();
  // The two empty sets passed along add nothing to the request; only the set with changes is in
  // it.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(entriesOf(sets.at(L"public")), L"comments=3 files=1 col=1");
}

TEST_F(ZrPhotoCollectionTest, AReshareIsACollectionOutsideTheWorkingBucket) {
  ZrAlbum own;
  own.setDsId(ZrDsId(L"/zr/12/a1"));
  ZrAlbum shared;
  // The last part of the path is the same as in the other album, so only the bucket, 40 against
  // 12, can make the difference.
  shared.setDsId(ZrDsId(L"/zr/40/a1"));
  EXPECT_FALSE(ZrPhotoCollection(&own, L"files").isReshare(m_session));
  EXPECT_TRUE(ZrPhotoCollection(&shared, L"files").isReshare(m_session));

  zrtest::LogCapture errors(zrGetLogger(L"client.photo_collection"), ZR_LOG_ERROR);
  ZrDatastoreSession unset(&m_volume, nullptr);
  // The same album was no reshare a few lines up. Without a working directory there is no bucket
  // to compare with, so the answer becomes true and an error is logged.
  EXPECT_TRUE(ZrPhotoCollection(&own, L"files").isReshare(unset));
  EXPECT_TRUE(zrtest::anyLineContains(errors.lines(), L"isReshare: working directory not set in session"));
}

}  // namespace
}  // namespace zralbum_test
