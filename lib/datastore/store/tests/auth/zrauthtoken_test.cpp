// Authentication tokens: defaults, the session key's copy rule, the record
// form and the text form.

#include "login/zrauthtoken.h"

#include <gtest/gtest.h>

#include <memory>

#include "acl/zracltestutil.h"
#include "exception/zrexception.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace zrauthtoken_test {
namespace {

class AuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  static ZrAuthToken filledToken() {
    ZrAuthToken token;
    token.setDomain(L"example.net");
    token.setDisplayName(L"Ann Smith");
    token.setUserId(42);
    token.setRoles(ZrAuthToken::kSuperUserRole | 1);
    token.setIPAddress(L"10.1.2.3");
    token.setAgentName(L"syncManager");
    token.setAgentHostInfo(L"ws-77");
    token.setSessionKey(7);
    return token;
  }
};

TEST_F(AuthTokenTest, DefaultsCopyAndClear) {
  const ZrAuthToken token;
  EXPECT_EQ(token.getDomain(), L"(local)");
  EXPECT_EQ(token.getDisplayName(), L"");
  EXPECT_EQ(token.getUserId(), 0);
  EXPECT_EQ(token.getRoles(), 0);
  EXPECT_FALSE(token.isSuperUser());
  EXPECT_EQ(token.getIPAddress(), L"127.0.0.1");
  EXPECT_EQ(token.getAgentName(), L"(unknown)");
  EXPECT_EQ(token.getAgentHostInfo(), L"(unknown)");
  EXPECT_EQ(token.getSessionKey(), 0u);

  // Copying takes the session key; assignment keeps the target's.
  const ZrAuthToken source = filledToken();
  const ZrAuthToken copy(source);
  EXPECT_EQ(copy.getSessionKey(), 7u);
  ZrAuthToken assigned;
  assigned.setSessionKey(3);
  assigned = source;
  EXPECT_EQ(assigned.getSessionKey(), 3u);
  EXPECT_EQ(assigned.toString(), source.toString());
  EXPECT_EQ(assigned.getDomain(), L"example.net");

  // clear keeps the address and the agent fields.
  ZrAuthToken cleared = filledToken();
  cleared.clear();
  EXPECT_EQ(cleared.getDomain(), L"");
  EXPECT_EQ(cleared.getDisplayName(), L"");
  EXPECT_EQ(cleared.getUserId(), 0);
  EXPECT_EQ(cleared.getRoles(), 0);
  EXPECT_EQ(cleared.getSessionKey(), 0u);
  EXPECT_EQ(cleared.getIPAddress(), L"10.1.2.3");
  EXPECT_EQ(cleared.getAgentName(), L"syncManager");
  EXPECT_EQ(cleared.getAgentHostInfo(), L"ws-77");
}

TEST_F(AuthTokenTest, TextFormLeavesOutTheDomain) {
  EXPECT_EQ(filledToken().toString(),
            L"{userid=42 display=Ann Smith roles=5 agent=syncManager host_info=ws-77 ip=10.1.2.3}");
}

TEST_F(AuthTokenTest, RecordFormCarriesSevenFields) {
  ZrAuthToken token = filledToken();
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(token, &parsed);
  auto* loaded = dynamic_cast<ZrAuthToken*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrAuthToken");
  EXPECT_EQ(parsed.usedFieldCount(), 7u);
  EXPECT_EQ(loaded->toString(), token.toString());
  EXPECT_EQ(loaded->getDomain(), L"example.net");
  EXPECT_EQ(loaded->getSessionKey(), 0u);  // not part of the record

  // Without "agentHostInfo" the token loads with an empty one, and an empty
  // one is not written into a record that lacks the field.
  ZrAuthToken noHost = filledToken();
  noHost.setAgentHostInfo(L"");
  ZrRecord record;
  noHost.save(record);
  EXPECT_FALSE(record.lookupField("agentHostInfo").isValid());
  ZrAuthToken fromRecord;
  fromRecord.load(record);
  EXPECT_EQ(fromRecord.getAgentHostInfo(), L"");
  EXPECT_EQ(fromRecord.getAgentName(), L"syncManager");

  // Every other field is required.
  for (const char* field : {"domain", "displayName", "userId", "roles", "IPAddress", "agentName"}) {
    SCOPED_TRACE(field);
    ZrRecord damaged;
    filledToken().save(damaged);
    damaged.getField(field).setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
    ZrAuthToken target;
    EXPECT_THROW(target.load(damaged), ZrRecordException);
  }
  ZrRecord withoutUserId;
  withoutUserId.setObjectTypePath(L"ZrAuthToken", false);
  for (const char* field : {"domain", "displayName", "IPAddress", "agentName"}) {
    ZrRecordAccess::setString(withoutUserId, field, L"x", ZrRecordAccess::kKeepFlags);
  }
  ZrRecordAccess::setInt32(withoutUserId, "roles", 0, ZrRecordAccess::kKeepFlags);
  ZrAuthToken target;
  try {
    target.load(withoutUserId);
    FAIL() << "a token without userId must not load";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of userId failed with status 2");
  }
}

}  // namespace
}  // namespace zrauthtoken_test
