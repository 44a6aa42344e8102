// Public-link e-mail requests: the recipients' address rule, adding
// recipients, and the request record with its recipient list.

#include "account/zrweblinknotification.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/zrweblinkrecipient.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "zrkingfisherobjecttypes.h"

namespace zrweblinknotification_test {
namespace {

constexpr wchar_t kRecipientLogger[] = L"libclient.ZrWebLinkRecipient";
constexpr wchar_t kNotificationLogger[] = L"libclient.ZrWebLinkNotification";

class ZrWebLinkNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }
};

TEST_F(ZrWebLinkNotificationTest, AddressNeedsExactlyOneInnerAtSign) {
  struct Case {
    const wchar_t* email;
    bool valid;
  };
  const Case cases[] = {
      {L"a@b", true},
      {L"john.doe@example.com", true},
      {L" a b @ c d ", true},  // blanks are not checked
      {L"a@b.", true},         // nor the domain
      {L"", false},
      {L"@", false},
      {L"@example.com", false},
      {L"john@", false},
      {L"john.example.com", false},
      {L"a@@b", false},
      {L"a@b@c", false},
  };
  zrtest::LogCapture capture(zrGetLogger(kRecipientLogger), ZR_LOG_DEBUG1);
  size_t invalid = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(ZrWebLinkRecipient(c.email, L"", L"").hasValidEmail(), c.valid) << c.email;
    if (!c.valid) ++invalid;
  }
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Invalid email address: "), invalid);
  EXPECT_TRUE(zrtest::anyLineContains(
      lines,
      L"Invalid email address: a@@b Must have exactly 1 '@' symbol preceded by a local name and followed by a "
      L"domain"));
}

TEST_F(ZrWebLinkNotificationTest, AddRecipientRefusesBadAddressesAndWarnsOnMoreThanOne) {
  zrtest::LogCapture capture(zrGetLogger(kNotificationLogger), ZR_LOG_ERROR);
  ZrWebLinkNotification notification;
  const ZrWebLinkRecipient offered[] = {
      {L"nobody", L"No", L"Body"},
      {L"ann@example.com", L"Ann", L"Smith"},
      {L"@example.com", L"", L""},
      {L"bob@example.com", L"Bob", L""},
  };
  int taken = 0;
  int refused = 0;
  for (const ZrWebLinkRecipient& recipient : offered) {
    (notification.addRecipient(recipient) ? taken : refused)++;
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(refused, 2);
  const std::vector<ZrWebLinkRecipient>& stored = notification.getRecipients();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].getEmail(), L"ann@example.com");
  EXPECT_EQ(stored[0].getLastName(), L"Smith");
  EXPECT_EQ(stored[1].getEmail(), L"bob@example.com");
  EXPECT_EQ(stored[1].getFirstName(), L"Bob");

  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_TRUE(
      zrtest::anyLineContains(lines, L"zrweblinknotification.cpp:"));  // error lines carry their source position
  EXPECT_TRUE(zrtest::anyLineContains(
      lines, L"Invalid Add of Recipient with email(\"nobody\"). Recipient must have a valid email address"));
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Invalid Add of Recipient"), 2u);
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Invalid Add more of one recipient,  email(\"bob@example.com\"). "),
            1u);
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Invalid Add more of one recipient"), 1u);
}

TEST_F(ZrWebLinkNotificationTest, RecordRoundTrip) {
  ZrWebLinkNotification notification;
  notification.setDsId(ZrDsId(L"/zr/9/n1"));
  ASSERT_TRUE(notification.addRecipient({L"ann@example.com", L"Ann", L"Smith"}));
  ASSERT_TRUE(notification.addRecipient({L"bob@example.com", L"", L""}));
  notification.setEmailMessage(L"Have a look");
  notification.setPublicLink(L"https://example.test/l/abc");
  notification.setLinkDsId(ZrDsId(L"/zr/9/f7"));
  const ZrRecord parsed = zrtest::onTheWire(notification);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrWebLinkNotification.ZrDatastoreObject");

  std::wstring text;
  ASSERT_EQ(ZrRecordAccess::getString(parsed, "email_msg", text), 0);
  EXPECT_EQ(text, L"Have a look");
  ASSERT_EQ(ZrRecordAccess::getString(parsed, "pub_link", text), 0);
  EXPECT_EQ(text, L"https://example.test/l/abc");
  ZrPath path;
  ASSERT_EQ(ZrRecordAccess::getPath(parsed, "link_dsid", path), 0);
  EXPECT_EQ(path.getPath(), L"/zr/9/f7");
  ZrRecord list;
  ASSERT_TRUE(parsed.lookupField("recipient_list").getRecord(list));
  ZrRecord first;
  ASSERT_TRUE(list.lookupField("0000000000").getRecord(first));
  EXPECT_EQ(first.getObjectTypePath(), L"ZrWebLinkRecipient");
  for (const auto& [key, value] :
       {std::pair{"email", L"ann@example.com"}, {"first_name", L"Ann"}, {"last_name", L"Smith"}}) {
    ASSERT_EQ(ZrRecordAccess::getString(first, key, text), 0) << key;
    EXPECT_EQ(text, value);
  }
  EXPECT_EQ(list.lookupField("0000000002").getType(), ZrValue::kNull);

  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(parsed);
  auto* loaded = dynamic_cast<ZrWebLinkNotification*>(object.get());
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->getRecipients().size(), 2u);
  EXPECT_EQ(loaded->getRecipients()[0].getFirstName(), L"Ann");
  EXPECT_EQ(loaded->getRecipients()[1].getEmail(), L"bob@example.com");
  EXPECT_EQ(loaded->getEmailMessage(), L"Have a look");
  EXPECT_EQ(loaded->getLinkDsId().getPath(), L"/zr/9/f7");

  // A new request writes none of its optional fields, and loads back empty.
  ZrWebLinkNotification empty;
  const ZrRecord bare = zrtest::onTheWire(empty);
  for (const char* key : {"recipient_list", "email_msg", "pub_link", "link_dsid"}) {
    EXPECT_FALSE(bare.lookupField(key).isValid()) << key;
  }
  loaded->load(bare);
  EXPECT_TRUE(loaded->getRecipients().empty());
  EXPECT_TRUE(loaded->getLinkDsId().isEmpty());
}

TEST_F(ZrWebLinkNotificationTest, RecipientListStopsAtAGapOrABadEntry) {
  ZrWebLinkRecipient ann(L"ann@example.com", L"Ann", L"");
  ZrWebLinkRecipient carl(L"carl@example.com", L"Carl", L"");
  struct Case {
    const char* name;
    bool gapAtOne;  // else entry 1 holds a number
    size_t expected;
  };
  for (const Case& c : {Case{"gap", true, 1}, Case{"number", false, 1}}) {
    SCOPED_TRACE(c.name);
    ZrRecord list;
    ZrRecordField entry = list.getField("0000000000");
    ZrRecordAccess::saveObject(entry, ann, ZrRecordAccess::kKeepFlags);
    if (!c.gapAtOne) ZrRecordAccess::setInt32(list, "0000000001", 4, ZrRecordAccess::kKeepFlags);
    entry = list.getField("0000000002");
    ZrRecordAccess::saveObject(entry, carl, ZrRecordAccess::kKeepFlags);
    list.getField("0000000003").setValue(ZrValue(), ZrRecordAccess::kKeepFlags);

    ZrWebLinkNotification source;
    ZrRecord record = zrtest::onTheWire(source);
    record.getField("recipient_list").setRecord(list, ZrRecordAccess::kKeepFlags);
    ZrWebLinkNotification notification;
    notification.load(record);
    ASSERT_EQ(notification.getRecipients().size(), c.expected);
    EXPECT_EQ(notification.getRecipients()[0].getFirstName(), L"Ann");
  }
  // A list field that is no list loads as no recipients.
  ZrWebLinkNotification source;
  ZrRecord record = zrtest::onTheWire(source);
  ZrRecordAccess::setString(record, "recipient_list", L"ann@example.com", ZrRecordAccess::kKeepFlags);
  ZrWebLinkNotification notification;
  notification.addRecipient(ann);
  notification.load(record);
  EXPECT_TRUE(notification.getRecipients().empty());
}

}  // namespace
}  // namespace zrweblinknotification_test
