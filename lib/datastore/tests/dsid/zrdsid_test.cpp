#include "dsid/zrdsid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "test_support/zrcapturingappender.h"
#include "zrdsidtestutil.h"

namespace {

using zrtest::DsIdManagerTest;

class DsIdTest : public DsIdManagerTest {};

struct ParseCase {
  std::wstring text;
  bool ok;
  int32_t bucket;       // as left by the parse
  std::wstring unique;  // as left by the parse
  std::wstring reason;  // the logged reason when !ok
};

TEST_F(DsIdTest, ParseFollowsTheGrammarAndNamesTheFirstFailedCheck) {
  const std::wstring u128(128, L'a');
  const std::vector<ParseCase> cases = {
      {L"/zr/12", true, 12, L"", L""},
      {L"/zr/1234/5_678", true, 1234, L"5_678", L""},
      {L"/zr/-5/a", true, -5, L"a", L""},
      {L"/zr/ \t+7/a_b", true, 7, L"a_b", L""},  // white space and a sign, as a stream reads them
      {L"/zr/2147483647/z", true, 2147483647, L"z", L""},
      {L"/zr/-2147483648", true, -2147483647 - 1, L"", L""},
      {L"/zr/1/" + u128, true, 1, u128, L""},
      {L"", false, -1, L"", L"Empty DsId"},
      {L"/zr", false, -1, L"", L"Incorrect domain"},
      {L"/zrx/12/a", false, -1, L"", L"Incorrect domain"},
      {L"/ZR/12/a", false, -1, L"", L"Incorrect domain"},
      {L"zr/12/a", false, -1, L"", L"Incorrect domain"},
      {L"/zr/x/a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr//a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/+/a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/- 5/a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/2147483648/a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/-2147483649/a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/4294967295", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/" + std::wstring(100000, L'9') + L"/a", false, -1, L"", L"Bucket conversion failed"},
      {L"/zr/12x/a", false, -1, L"", L"Extra chars at end of bucket"},
      {L"/zr/7 /a", false, -1, L"", L"Extra chars at end of bucket"},
      {L"/zr/0x1f/a", false, -1, L"", L"Extra chars at end of bucket"},
      {L"/zr/-1/a", false, -1, L"", L"BucketId set to -1"},
      {L"/zr/0/a", false, -1, L"", L"BucketId set to 0"},
      {L"/zr/-0", false, -1, L"", L"BucketId set to 0"},
      {L"/zr/12/", false, 12, L"", L"unique part of DsId cannot be empty"},
      {L"/zr/12/Ab", false, 12, L"", L"unique part of DsId doesn't conform to [a-z,0-9,_]"},
      {L"/zr/12/a/b", false, 12, L"", L"unique part of DsId doesn't conform to [a-z,0-9,_]"},
      {L"/zr/12/a-b", false, 12, L"", L"unique part of DsId doesn't conform to [a-z,0-9,_]"},
      {std::wstring(L"/zr/12/a\0b", 10), false, 12, L"", L"unique part of DsId doesn't conform to [a-z,0-9,_]"},
      {L"/zr/1/" + u128 + L"a", false, 1, L"", L"unique part of DsId is too long"},
      {L"/zr/1/" + std::wstring(1000000, L'a'), false, 1, L"", L"unique part of DsId is too long"},
      // Conformity is checked over the whole part before its length.
      {L"/zr/1/" + std::wstring(300, L'a') + L"A", false, 1, L"",
       L"unique part of DsId doesn't conform to [a-z,0-9,_]"},
  };
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_ERROR);
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    capture.clear();
    std::wstring domain = L"stale", unique = L"stale";
    int32_t bucket = 99;
    EXPECT_EQ(ZrDsId::parse(c.text, true, domain, bucket, unique), c.ok);
    EXPECT_EQ(bucket, c.bucket);
    EXPECT_EQ(unique, c.unique);
    const bool pastDomain = c.reason != L"Empty DsId" && c.reason != L"Incorrect domain";
    EXPECT_EQ(domain, pastDomain ? L"zr" : L"");
    EXPECT_EQ(ZrDsId::isValid(c.text), c.ok);
    const std::vector<std::wstring> messages = capture.messages();
    if (c.ok) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      // "zrdsid.cpp:LINE <text>: <reason>" (the log line itself is bounded).
      EXPECT_TRUE(messages[0].starts_with(L"zrdsid.cpp:")) << messages[0];
      if (c.text.size() < 1000) {
        EXPECT_EQ(messages[0].substr(messages[0].find(L' ') + 1), c.text + L": " + c.reason);
      } else {
        EXPECT_TRUE(messages[0].ends_with(L": " + c.reason) || messages[0].size() > 1000);
      }
    }
  }
}

TEST_F(DsIdTest, QuietFormsLogNothingAndGettersReturnWhatTheParseReached) {
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_TRACE);
  EXPECT_FALSE(ZrDsId::isValid(L""));
  EXPECT_FALSE(ZrDsId(L"/zr/x").isValid());
  EXPECT_TRUE(ZrDsId::isWorkingDsId(L"/zr/12"));
  EXPECT_FALSE(ZrDsId::isWorkingDsId(L"/zr/12/a"));
  EXPECT_TRUE(ZrDsId::isWorkingDsId(L"garbage"));  // nothing parsed, so no unique part
  std::wstring domain, unique;
  int32_t bucket = 0;
  EXPECT_FALSE(ZrDsId::parse(L"/zr/0", false, domain, bucket, unique));
  EXPECT_TRUE(capture.messages().empty());

  EXPECT_EQ(ZrDsId::getBucketId(L"/zr/12/"), 12);
  EXPECT_EQ(ZrDsId::getBucketId(L"/zr/x/a"), -1);
  EXPECT_EQ(ZrDsId::getDomain(L"/zr/12/ab"), L"zr");
  EXPECT_EQ(ZrDsId::getDomain(L"/q/12"), L"");
  EXPECT_EQ(ZrDsId::getUniquePart(L"/zr/12/ab"), L"ab");
  EXPECT_EQ(capture.messages().size(), 3u);  // the three failing getters log

  const ZrDsId id(L"/zr//1234/./5_678/");  // normalised like any path
  EXPECT_EQ(id.getPath(), L"/zr/1234/5_678");
  EXPECT_EQ(id.getBucketId(), 1234);
  EXPECT_EQ(id.getUniquePart(), L"5_678");
  EXPECT_FALSE(id.isWorkingDsId());
}

TEST_F(DsIdTest, ErrorLinesFollowTheLoggerLevel) {
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_WARNING);
  EXPECT_EQ(ZrDsId::getBucketId(L"/zr/0/a"), -1);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DsIdTest, ValidBucketIdThrowsForAnInvalidId) {
  EXPECT_EQ(ZrDsId::getValidBucketId(L"/zr/5/a"), 5);
  try {
    ZrDsId(L"/zr/x/a").getValidBucketId();
    FAIL() << "no exception";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.typeName(), L"ZrDsIdException");
    EXPECT_EQ(e.message(), L"/zr/x/a: Bucket conversion failed");
  }
  EXPECT_THROW(ZrDsId::getValidBucketId(L"/zr/12/"), ZrDsIdException);  // the bucket alone is not enough
}

TEST_F(DsIdTest, FindBucketIsLenientBelowTheRootOnly) {
  struct Case {
    std::wstring text;
    std::wstring bucketDsId;  // empty: not found
    int32_t bucketId;
  };
  const std::vector<Case> cases = {
      {L"/zr/12/a/b/c", L"/zr/12", 12},
      {L"/zr/12", L"/zr/12", 12},
      {L"/zr/12/A-B/x y", L"/zr/12", 12},            // deeper components may hold anything
      {L"/zr/7x/a", L"/zr/7x", 7},                   // read as far as it is a number
      {L"/zr/4294967291/a", L"/zr/4294967291", -5},  // the working DsId of bucket -5
      {L"/zr/4294967296/a", L"/zr/4294967296", -1},  // out of range
      {L"/zr/0/a", L"/zr/0", -1},
      {L"/zr/abc/x", L"/zr/abc", -1},
      {L"/zr", L"", -1},
      {L"/zrx/12/a", L"", -1},
      {L"/other/12/a", L"", -1},
      {L"zr/12/a", L"", -1},
      {L"", L"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZrDsId out(L"/stale");
    EXPECT_EQ(ZrDsId::findBucketDsId(out, ZrPath(c.text)), !c.bucketDsId.empty());
    EXPECT_EQ(out.getPath(), c.bucketDsId);
    EXPECT_EQ(ZrDsId::findBucketId(ZrPath(c.text)), c.bucketId);
  }

  // A hostile, very deep id is cut in one pass.
  std::wstring deep = L"/zr/42";
  for (int i = 0; i < 200000; ++i) deep += L"/a";
  EXPECT_EQ(ZrDsId::findBucketId(ZrPath(deep)), 42);
}

}  // namespace
