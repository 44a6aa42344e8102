#include "dsid/zrdsid.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "test_support/zrcapturingappender.h"
#include "zrdsidtestutil.h"

namespace zrdsid_test {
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

  // An id split on another separator may hold a text that is not normal
  // for '/': it is read as the DsId built from it, normalised on '/'.
  const std::vector<std::pair<std::wstring, int32_t>> otherSeparator = {
      {L"/zr/12/../7/a", 7}, {L"/zr//12/a", 12}, {L"/zr/./12", 12}, {L"/zr/12/", 12}, {L"/zr/12/../..", -1},
  };
  for (const auto& [text, bucketId] : otherSeparator) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ZrDsId::findBucketId(ZrPath(text, L'\\')), bucketId);
  }

  // A hostile, very deep id is cut in one pass.
  std::wstring deep = L"/zr/42";
  for (int i = 0; i < 200000; ++i) deep += L"/a";
  EXPECT_EQ(ZrDsId::findBucketId(ZrPath(deep)), 42);
}

// A logged message without the "file:line " that starts it.
std::wstring withoutPlace(const std::wstring& message) { return message.substr(message.find(L' ') + 1); }

// NUL, lone surrogates and values above U+10FFFF would be cut off or
// replaced once an id is stored, so that it names another record. The parse
// refuses them with their own reason (logged in a visible form), and
// construction puts U+FFFD in their place, which keeps the id invalid.
TEST_F(DsIdTest, CharactersNoStoredIdCanHoldAreRefused) {
  struct Case {
    const char* label;
    std::wstring text;
    std::wstring reason;
    std::wstring visible;
    std::wstring constructed;
  };
  const std::wstring refused(1, ZrDsId::kRefusedCharacter);
  const Case cases[] = {
      {"NUL in the middle", std::wstring(L"/zr/12/a\0b", 10), L"DsId holds a NUL character", L"/zr/12/a<U+0000>b",
       L"/zr/12/a" + refused + L"b"},
      {"NUL alone", std::wstring(L"/zr/12/\0", 8), L"DsId holds a NUL character", L"/zr/12/<U+0000>",
       L"/zr/12/" + refused},
      {"NUL after the bucket", std::wstring(L"/zr/12\0", 7), L"DsId holds a NUL character", L"/zr/12<U+0000>",
       L"/zr/12" + refused},
      {"lone high surrogate", L"/zr/12/a" + std::wstring(1, wchar_t(0xD800)), L"DsId holds a lone surrogate",
       L"/zr/12/a<U+D800>", L"/zr/12/a" + refused},
      {"lone low surrogate", L"/zr/12/" + std::wstring(1, wchar_t(0xDFFF)), L"DsId holds a lone surrogate",
       L"/zr/12/<U+DFFF>", L"/zr/12/" + refused},
      {"U+110000", L"/zr/12/a" + std::wstring(1, wchar_t(0x110000)), L"DsId holds a code point above U+10FFFF",
       L"/zr/12/a<U+110000>", L"/zr/12/a" + refused},
      {"largest wide value", L"/zr/" + std::wstring(1, wchar_t(0x7FFFFFFF)) + L"12/a",
       L"DsId holds a code point above U+10FFFF", L"/zr/<U+7FFFFFFF>12/a", L"/zr/" + refused + L"12/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t at = 99;
    EXPECT_EQ(ZrDsId::findUnstorableCharacter(c.text, at), c.reason);
    EXPECT_EQ(c.text.substr(0, at), c.constructed.substr(0, at));

    zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_ERROR);
    std::wstring domain, unique;
    int32_t bucket = 0;
    EXPECT_FALSE(ZrDsId::parse(c.text, true, domain, bucket, unique));
    EXPECT_EQ(bucket, -1);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(withoutPlace(capture.messages()[0]), c.visible + L": " + c.reason);
    EXPECT_THROW(ZrDsId::getValidBucketId(c.text), ZrDsIdException);

    capture.clear();
    const ZrDsId id(c.text);
    EXPECT_EQ(id.getPath(), c.constructed);
    EXPECT_FALSE(id.isValid());
    EXPECT_EQ(ZrDsId(ZrPath(c.text, L'/')).getPath(), c.constructed);
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(withoutPlace(capture.messages()[0]),
              L"refused DsId " + c.visible + L": " + c.reason + L" at index " + std::to_wstring(at));
  }

  // Characters above U+FFFF are characters like any other.
  size_t at = 0;
  EXPECT_EQ(ZrDsId::findUnstorableCharacter(L"/zr/12/\U0001F600\U0010FFFF\uFFFD", at), nullptr);
  EXPECT_EQ(ZrDsId(L"/zr/12/\U0001F600").getPath(), L"/zr/12/\U0001F600");
}

}  // namespace
}  // namespace zrdsid_test
