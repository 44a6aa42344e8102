// Branding, log request and web-link info records.

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "crypto/zrhash.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "smallrecord/zrbranding.h"
#include "smallrecord/zrlogrequest.h"
#include "smallrecord/zrweblinkinfo.h"
#include "test_support/zrrecordwire.h"
#include "test_support/zrsaltedmd5.h"
#include "text/zrunicode.h"

namespace zrsmallrecords_test {
namespace {

using zrtest::bytesOf;
using zrtest::saltedMd5;

class SmallRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  static size_t fieldCount(const ZrRecord& record) { return record.usedFieldCount(); }
};

TEST_F(SmallRecordsTest, NewBrandingWritesItsBrandAndPriority) {
  ZrBranding branding;
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(branding, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrBranding.ZrDatastoreObject");
  std::wstring bn;
  ASSERT_EQ(ZrRecordAccess::getString(parsed, "bn", bn), ZrRecordAccess::kFound);
  EXPECT_EQ(bn, L"nimbulark");
  uint32_t sp = 0;
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "sp", sp), ZrRecordAccess::kFound);
  EXPECT_EQ(sp, 5000u);

  // A record from the service names another brand.
  ZrRecordAccess::setString(parsed, "bn", L"acme", ZrRecordAccess::kKeepFlags);
  auto* loaded = dynamic_cast<ZrBranding*>(object.get());
  ASSERT_NE(loaded, nullptr);
  loaded->load(parsed);
  EXPECT_EQ(loaded->getBrandName(), L"acme");
}

TEST_F(SmallRecordsTest, LogRequestNeedsItsWorkspaceAndWritesOnlySetFlags) {
  ZrLogRequest request;
  request.setWorkspaceId(L"ws-42");
  request.setAuditToo(true);
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(request, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrLogRequest.ZrDatastoreObject");
  EXPECT_FALSE(parsed.lookupField("pending").isValid());
  auto* loaded = dynamic_cast<ZrLogRequest*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getWorkspaceId(), L"ws-42");
  EXPECT_FALSE(loaded->isPending());
  EXPECT_TRUE(loaded->isAuditToo());

  ZrRecord withoutWorkspace;
  ZrLogRequest().save(withoutWorkspace);
  ZrRecord copy;
  copy.setObjectTypePath(L"ZrLogRequest.ZrDatastoreObject", false);
  for (const char* name : {"p", "dn", "ch", "d"}) {
    const ZrRecordField field = withoutWorkspace.lookupField(name);
    ZrValue value;
    if (field.isValid() && field.getValue(value)) copy.getField(name).setValue(value, ZrRecordAccess::kKeepFlags);
  }
  ZrLogRequest incomplete;
  EXPECT_THROW(incomplete.load(copy), ZrRecordException);
}

TEST_F(SmallRecordsTest, LinkPasswordIsStoredAsSaltAndSaltedDigest) {
  ZrWebLinkInfo info;
  EXPECT_FALSE(info.hasPassword());
  for (const std::wstring password : {L"secret", L"", L"p\u00e4ss\u20ac\U0001F600"}) {
    info.setPassword(password);
    EXPECT_TRUE(info.hasPassword());
    EXPECT_EQ(info.getPasswordSalt().getKind(), ZrValue::kBinary);
    const std::vector<uint8_t> salt = bytesOf(info.getPasswordSalt());
    ASSERT_EQ(salt.size(), 4u);
    EXPECT_EQ(bytesOf(info.getPasswordHash()), saltedMd5(salt, password)) << zr::toNarrow(password);
  }
  // Each password gets a salt of its own.
  info.setPassword(L"same");
  const std::vector<uint8_t> first = bytesOf(info.getPasswordSalt());
  info.setPassword(L"same");
  EXPECT_NE(bytesOf(info.getPasswordSalt()), first);

  info.clearPassword();
  EXPECT_FALSE(info.hasPassword());
  EXPECT_EQ(info.getPasswordSalt().getKind(), ZrValue::kNull);
}

TEST_F(SmallRecordsTest, WebLinkInfoRecord) {
  // All defaults: no field at all.
  ZrWebLinkInfo defaults;
  ZrRecord empty;
  defaults.save(empty);
  EXPECT_EQ(fieldCount(empty), 0u);

  ZrWebLinkInfo info;
  info.setAc(3);
  info.setExp(-5);
  info.setNotifyEnabled(true);
  info.setPassword(L"hunter2");
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(info, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrWebLinkInfo");
  auto* loaded = dynamic_cast<ZrWebLinkInfo*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getAc(), 3u);
  EXPECT_EQ(loaded->getExp(), -5);
  EXPECT_TRUE(loaded->isNotifyEnabled());
  EXPECT_TRUE(loaded->hasPassword());
  EXPECT_EQ(bytesOf(loaded->getPasswordSalt()), bytesOf(info.getPasswordSalt()));
  EXPECT_EQ(bytesOf(loaded->getPasswordHash()), bytesOf(info.getPasswordHash()));

  // The text form shows neither the salt nor the digest.
  std::wostringstream text;
  text << *loaded;
  for (const ZrValue* secret : {&info.getPasswordSalt(), &info.getPasswordHash()}) {
    const std::vector<uint8_t> bytes = bytesOf(*secret);
    const std::wstring upper = ZrHash::toHex(bytes.data(), bytes.size());
    std::wstring lower;
    for (uint8_t b : bytes) {
      wchar_t part[4];
      std::swprintf(part, 4, L"%x", b);
      lower += part;
    }
    EXPECT_EQ(text.str().find(upper), std::wstring::npos) << zr::toNarrow(text.str());
    EXPECT_EQ(text.str().find(lower), std::wstring::npos) << zr::toNarrow(text.str());
  }

  // Clearing the password of a stored link writes both fields as null; a
  // record holding only one of the two has no password.
  loaded->clearPassword();
  loaded->save(parsed);
  zrtest::repack(parsed);
  ZrWebLinkInfo cleared;
  cleared.load(parsed);
  EXPECT_FALSE(cleared.hasPassword());
  ZrRecord saltOnly;
  saltOnly.setObjectTypePath(L"ZrWebLinkInfo", false);
  saltOnly.getField("wl_pwsalt").setValue(info.getPasswordSalt(), ZrRecordAccess::kKeepFlags);
  ZrWebLinkInfo half;
  half.load(saltOnly);
  EXPECT_FALSE(half.hasPassword());
}

}  // namespace
}  // namespace zrsmallrecords_test
