// Search request data and sort specifications: defaults, what the record
// form writes and reads back, the working bucket; user search results.

#include "searchdata/zrsearchquerydata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "search/zrsearchfields.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchuserlocalequery.h"
#include "searchdata/zrsearchuserresult.h"
#include "user/zruser.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchquerydata_test {
namespace {

// Most tests here fill an object, save it into a ZrRecord, load that record into a fresh object
// and compare the two. Where save alone would not give the wanted record, the test edits it
// through ZrRecordAccess or builds it by hand before loading. SetUp runs before each test in the
// same process, so the type registration has to tolerate being repeated.
class ZrSearchQueryDataTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

// Names come back in the record's own field order, so comparing with a list checks order as well
// as presence.
std::vector<std::string> fieldNames(const ZrRecord& record) {
  std::vector<std::string> names;
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.emplace_back(it.field().getName());
  }
  return names;
}

TEST_F(ZrSearchQueryDataTest, DefaultsAreLeftOutOfTheRecord) {
  ZrRecord record;
  ZrSearchQueryData().save(record);
  // The exact list matters: a default such as page size 100 written by mistake would add a name
  // and fail here. These two fields are written even when nothing was set.
  EXPECT_EQ(fieldNames(record), (std::vector<std::string>{"ex_memb_spec", "idxInfo"}));

  ZrRecord bare;
  bare.setObjectTypePath(L"ZrSearchQueryData", false);
  // A count of 0 makes the field present but empty, which is enough for load. The record has no
  // "idxInfo" either, so the file index expected below is the object's own default.
  ZrRecordAccess::setVector(bare, "ex_memb_spec", 0, [](size_t, ZrRecordField&) {});
  ZrSearchQueryData loaded;
  loaded.load(bare);
  EXPECT_TRUE(loaded.getIndexInfo().isFileIndex());
  EXPECT_EQ(loaded.getPageSize(), 100);
  EXPECT_EQ(loaded.getPageOffset(), 0);
  EXPECT_EQ(loaded.getWrkbkt(), -1);
  EXPECT_EQ(loaded.getQuery(), nullptr);
  EXPECT_EQ(loaded.getFilter(), nullptr);
  EXPECT_TRUE(loaded.getSort().getSpecs().empty());
  EXPECT_TRUE(loaded.getIncludeSpecs().empty());

  // Without "ex_memb_spec" the load fails.
  ZrRecord none;
  none.setObjectTypePath(L"ZrSearchQueryData", false);
  try {
    ZrSearchQueryData().load(none);
    // Reached only when load does not throw; without it a load that accepts the record would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of ex_memb_spec failed with status 2");
  }
}

TEST_F(ZrSearchQueryDataTest, RoundTripAndDeepCopy) {
  ZrSearchQueryData data;
  data.setIndexInfo(zrUserIndexInfo());
  const ZrSearchUserLocaleQuery locale(L"de", 1.0f);
  data.setQuery(&locale);
  const ZrSearchQueryFilterizer filter(ZrSearchFileNameQuery(L"x"));
  data.setFilter(&filter);
  data.setWrkbkt(7);
  data.includeSpecs().push_back(ZrMembershipSpec(ZrDsId(L"/zr/7/folder"), L"children", true, false));
  data.excludeSpecs().push_back(ZrMembershipSpec(ZrDsId(L"/zr/7/other"), L"children", false, false));
  ZrSearchQuerySortSpec sort;
  sort.addElement({zrSearchField(ZrSearchFieldId::kTmod), 1});
  data.setSort(sort);
  // The paging values differ from the defaults of 100 and 0, so a field lost on the way would show
  // up as its default.
  data.setPageSize(2500);
  data.setPageOffset(5000);
  data.setId(9);
  data.setSnippets(1, 2, 3);

  ZrRecord record;
  data.save(record);
  ZrSearchQueryData back;
  back.load(record);
  EXPECT_FALSE(back.getIndexInfo().isFileIndex());
  EXPECT_EQ(back.getIndexInfo().getType(), L"u");
  // The cast proves that the concrete query class was rebuilt, and ASSERT stops the test before a
  // null query is dereferenced on the next line.
  ASSERT_NE(dynamic_cast<const ZrSearchUserLocaleQuery*>(back.getQuery()), nullptr);
  EXPECT_EQ(back.getQuery()->toQueryString(), locale.toQueryString());
  ASSERT_NE(back.getFilter(), nullptr);
  EXPECT_EQ(back.getFilter()->toFilterString(), filter.toFilterString());
  EXPECT_EQ(back.getWrkbkt(), 7);
  ASSERT_EQ(back.getIncludeSpecs().size(), 1u);
  EXPECT_EQ(back.getIncludeSpecs()[0], data.getIncludeSpecs()[0]);
  ASSERT_EQ(back.getExcludeSpecs().size(), 1u);
  EXPECT_EQ(back.getSort(), sort);
  EXPECT_EQ(back.getPageSize(), 2500);
  EXPECT_EQ(back.getPageOffset(), 5000);
  EXPECT_EQ(back.getId(), 9);
  // The three snippet arguments are distinct, so 2 can only be the second one; a mix-up with its
  // neighbours would give 1 or 3.
  EXPECT_EQ(back.getMaxHighlights(), 2);

  // A copy owns its own query.
  ZrSearchQueryData copy(back);
  ASSERT_NE(copy.getQuery(), nullptr);
  EXPECT_NE(copy.getQuery(), back.getQuery());
  // Clearing the source after copying shows that the copy's query does not depend on the source's
  // lifetime.
  back.setQuery(nullptr);
  EXPECT_EQ(copy.getQuery()->toQueryString(), locale.toQueryString());

  // A null query in a record that had one is written as an empty value.
  back.save(record);
  EXPECT_EQ(record.lookupField("query").getType(), ZrValue::kNull);
  ZrSearchQueryData cleared;
  cleared.load(record);
  EXPECT_EQ(cleared.getQuery(), nullptr);

  // A query field holding a filter (the wrong class) loads as null.
  ZrRecordAccess::setObject(record, "query", const_cast<ZrSearchQueryFilterizer*>(&filter), ZrRecordAccess::kKeepFlags);
  ZrSearchQueryData wrongClass;
  wrongClass.load(record);
  EXPECT_EQ(wrongClass.getQuery(), nullptr);
}

TEST_F(ZrSearchQueryDataTest, SingleIncludeAndWorkingBucket) {
  const ZrMembershipSpec in42(ZrDsId(L"/zr/42/a"), L"c", false, false);
  const ZrMembershipSpec in43(ZrDsId(L"/zr/43/b"), L"c", false, false);
  // A record with both keeps the list; one without a list takes "memb_spec".
  ZrSearchQueryData listed;
  listed.includeSpecs().push_back(in42);
  ZrRecord record;
  listed.save(record);
  // A non-const copy is made because setObject is handed a pointer to a mutable object, while in43
  // is const.
  ZrMembershipSpec single = in43;
  ZrRecordAccess::setObject(record, "memb_spec", &single, ZrRecordAccess::kKeepFlags);
  ZrSearchQueryData both;
  both.load(record);
  ASSERT_EQ(both.getIncludeSpecs().size(), 1u);
  EXPECT_EQ(both.getIncludeSpecs()[0], in42);
  // An "in_memb_spec" that is present with zero elements counts as no list, so the load falls back
  // to "memb_spec" and yields in43.
  ZrRecordAccess::setVector(record, "in_memb_spec", 0, [](size_t, ZrRecordField&) {});
  ZrSearchQueryData fromSingle;
  fromSingle.load(record);
  ASSERT_EQ(fromSingle.getIncludeSpecs().size(), 1u);
  EXPECT_EQ(fromSingle.getIncludeSpecs()[0], in43);

  ZrAuthToken token;
  token.setUserId(11);
  ZrSearchQueryData data;
  // With the working bucket at its default of -1, the token's user id 11 is used. An explicit
  // bucket, 5 below, takes precedence over the token.
  EXPECT_EQ(data.getWorkingBucket(token), 11);
  data.setWrkbkt(5);
  EXPECT_EQ(data.getWorkingBucket(token), 5);
  data.includeSpecs().push_back(ZrMembershipSpec(ZrDsId(), L"c", false, false));             // no id: skipped
  data.includeSpecs().push_back(ZrMembershipSpec(ZrDsId(L"/other/9"), L"c", false, false));  // no bucket
  EXPECT_EQ(data.getWorkingBucket(token), 5);
  data.includeSpecs().push_back(in42);
  // The include specs now name buckets 42 and 43. The first usable one wins, over the explicit 5
  // as well, and the disagreement is not reported here.
  data.includeSpecs().push_back(in43);
  EXPECT_EQ(data.getWorkingBucket(token), 42);
}

TEST_F(ZrSearchQueryDataTest, SortSpecifications) {
  ZrSearchQuerySortSpec empty;
  // A sort without elements is valid and belongs to no index, whereas a single element with a
  // default-constructed field makes the specification invalid.
  EXPECT_TRUE(empty.isValid());
  EXPECT_EQ(empty.getIndexTypeName(), L"");
  ZrSearchQuerySortSpec unnamed;
  unnamed.addElement({ZrSearchField(), 0});
  EXPECT_FALSE(unnamed.isValid());
  ZrSearchQuerySortSpec user;
  // The score is put first on purpose: the index name has to come from a later element, not simply
  // from the first.
  user.addElement({zrSearchField(ZrSearchFieldId::kScore), 0});
  user.addElement({zrSearchField(ZrSearchFieldId::kCre), 1});
  EXPECT_TRUE(user.isValid());
  EXPECT_EQ(user.getIndexTypeName(), L"u");  // the score has no index
  ZrRecord record;
  user.save(record);
  ZrSearchQuerySortSpec back;
  back.load(record);
  EXPECT_EQ(back, user);
}

TEST_F(ZrSearchQueryDataTest, UserResults) {
  ZrSearchUserResult more(3);
  more.setMore(true);
  ZrRecord record;
  more.save(record);
  ZrSearchUserResult back;
  back.load(record);
  EXPECT_TRUE(back.getMore());
  EXPECT_EQ(back.getId(), 3);
  // The load succeeds although there are no users, so save writes the empty list; a record without
  // "users" is refused at the end of this test.
  EXPECT_TRUE(back.getUsers().empty());

  // An empty user record travels as an empty nested record.
  ZrSearchUserResult::User blank;
  EXPECT_EQ(blank.getScore(), "0.0");
  ZrRecord blankRecord;
  blank.save(blankRecord);
  EXPECT_EQ(blankRecord.lookupField("rec").getType(), ZrValue::kRecord);
  ZrSearchUserResult::User blankBack;
  blankBack.load(blankRecord);
  EXPECT_EQ(blankBack.getRecord().usedFieldCount(), 0u);

  ZrUser user;
  user.setUserId(77);
  ZrRecord userRecord;
  user.save(userRecord);
  ZrSearchUserResult found(4);
  found.users().emplace_back(0.5f, userRecord);
  // This record still holds the earlier result with id 3 and no users, so the save also has to
  // replace the old empty list.
  found.save(record);
  ZrSearchUserResult foundBack;
  foundBack.load(record);
  ASSERT_EQ(foundBack.getUsers().size(), 1u);
  // The score is given as the float 0.5f but read back as text, which is why it is compared with a
  // string.
  EXPECT_EQ(foundBack.getUsers()[0].getScore(), "0.5");
  EXPECT_EQ(foundBack.getUsers()[0].getUser()->getUserId(), 77);

  ZrRecord stripped;
  stripped.setObjectTypePath(L"ZrSearchUserResult", false);
  // "more" is supplied so that "users" is the field the load fails on, as the message confirms.
  ZrRecordAccess::setBool(stripped, "more", false, 0);
  try {
    ZrSearchUserResult().load(stripped);
    ADD_FAILURE();
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of users failed with status 2");
  }
}

}  // namespace
}  // namespace zrsearchquerydata_test
