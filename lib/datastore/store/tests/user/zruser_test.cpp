// User records: the address rules, the record form with its required
// "email_addrs" map, and the text form that never shows the secrets.

#include "user/zruser.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "text/zrunicode.h"

namespace zruser_test {
namespace {

using zrtest::bytesOf;

// The text form test searches for the leading bytes of both arrays written as hex, so its list has
// to change along with them.
constexpr uint8_t kSalt[] = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr uint8_t kHash[] = {0xC0, 0xFF, 0xEE, 0x11, 0x22, 0x33, 0x44, 0x55,
                             0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};

class UserTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the registration is repeated within one process and
  // must bear that.
  void SetUp() override { zrtest::registerAclTypes(); }

  static ZrLogger* userLog() { return zrGetLogger(L"datastore.user"); }

  // Number of primary entries.
  static int primaryCount(const ZrUser& user) {
    int n = 0;
    // Counts over the whole map, because getEmailAddr returns a single address and would not
    // reveal a second entry marked primary.
    for (const auto& [key, record] : user.getEmailAddrs()) n += record.isPrimary() ? 1 : 0;
    return n;
  }

  // A user with its fields set away from their defaults, so that a field dropped by save or load
  // shows up. Several tests also load into such a user, to see whether old content is replaced.
  static ZrUser fullUser() {
    ZrUser user;
    user.setDsId(ZrDsId(L"/zr/1/user_42"));
    user.setUserId(42);
    user.setPasswordSalt(ZrValue(kSalt, sizeof kSalt));
    user.setPasswordHash(ZrValue(kHash, sizeof kHash));
    // The blanks, tab and line end around the three names are there to be trimmed by the setters;
    // the round trip test checks the trimmed values.
    user.setDisplayName(L" Ann Smith ");
    user.setFirstName(L"\tAnn");
    user.setLastName(L"Smith\r\n");
    user.setCreationDate(1700000000);
    user.setRoles(5);
    user.setVolumeId(7);
    user.setFileServerPath(ZrDsId(L"/zr/1/fs_3"));
    // Setting the user name also enters it, in lower case, as the primary address. The address
    // added next is not primary and leaves that mark alone.
    user.setUsername(L"Ann@Example.com");
    user.addEmailAddr(L"ann.smith@example.org", false);
    ZrReferralRecord referral;
    referral.setPartner(L"partnerco");
    referral.setProduct(L"suite");
    // Negative and too large for 32 bits, so a narrower or unsigned store would change it.
    referral.setTimestamp(-12345678901LL);
    user.getReferrals()[L"r1"] = referral;
    user.setGeneration(9);
    user.setPartner(L"partnerco");
    user.setPartnerUserId(L"p-77");
    user.setLocale(L"en_GB");
    user.getNotifiedMap()[L"welcome"] = true;
    // An entry that is present but false must survive as such; it is not the same as having no
    // entry.
    user.getNotifiedMap()[L"quota_90"] = false;
    return user;
  }
};

// An address is trimmed and lowered before it is compared or stored, and at most one entry carries
// the primary mark. The log is captured from info level up because the messages about adding are
// compared too.
TEST_F(UserTest, AddEmailAddrNormalisesAndKeepsOnePrimary) {
  zrtest::LogCapture capture(userLog(), ZR_LOG_INFO);
  ZrUser user;
  user.addEmailAddr(L"  Bob@Example.COM\t", true);
  // Fatal, since the next line dereferences the first entry and must not run on an empty map.
  ASSERT_EQ(user.getEmailAddrs().size(), 1u);
  const auto& [key, record] = *user.getEmailAddrs().begin();
  EXPECT_EQ(key, L"bob@example.com");
  EXPECT_EQ(record.getAddr(), L"bob@example.com");
  EXPECT_TRUE(record.isVerified());
  EXPECT_TRUE(record.isPrimary());
  EXPECT_FALSE(record.isResolved());
  EXPECT_EQ(capture.messages().at(0), L"adding email addr bob@example.com to user uninitialized id");

  // Without the flag the primary stays; with it the mark moves.
  user.setUserId(12);
  user.addEmailAddr(L"second@example.com", false);
  EXPECT_EQ(user.getEmailAddr(), L"bob@example.com");
  capture.clear();
  user.addEmailAddr(L"Third@Example.com", true);
  EXPECT_EQ(user.getEmailAddr(), L"third@example.com");
  EXPECT_FALSE(user.getEmailAddrRecord(L"bob@example.com").isPrimary());
  EXPECT_EQ(primaryCount(user), 1);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::wstring>{L"adding email addr third@example.com to user with id 12",
                                       L"addEmailAddr: changing primary from bob@example.com to new addr "
                                       L"third@example.com"}));

  // A duplicate in any case changes nothing, even as primary.
  capture.clear();
  // A copy, not a reference, so that a change to the user's map would show in the comparison.
  const ZrUser::EmailAddrs before = user.getEmailAddrs();
  user.addEmailAddr(L" BOB@example.com ", true);
  EXPECT_EQ(user.getEmailAddrs(), before);
  EXPECT_EQ(user.getEmailAddr(), L"third@example.com");
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_NE(capture.messages()[1].find(L"email address bob@example.com already present in user"), std::wstring::npos);
}

TEST_F(UserTest, AddressLookupsAndTheirFailures) {
  zrtest::LogCapture capture(userLog(), ZR_LOG_ERROR);
  // This user has no id and no address. The id shows as -1 in the log line checked below.
  ZrUser user;
  try {
    user.getEmailAddr();
    FAIL() << "no primary address must throw";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.message(), L"no primary email addr found");
  }
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_NE(capture.messages()[0].find(L"no primary email found for user with ID -1"), std::wstring::npos);

  // Gives the user its one address, which then serves both as user name and as the entry looked
  // up.
  user.setUsername(L"ann@example.com");
  EXPECT_EQ(user.getUsername(), L"ann@example.com");
  // Upper case finds the entry; surrounding blanks are not trimmed.
  EXPECT_EQ(user.getEmailAddrRecord(L"ANN@Example.COM").getAddr(), L"ann@example.com");
  capture.clear();
  try {
    user.getEmailAddrRecord(L" Ann@example.com");
    FAIL() << "an address with blanks must not be found";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.typeName(), L"ZrDatastoreException");
    EXPECT_EQ(e.message(), L"invalid email address");
  }
  ASSERT_FALSE(capture.messages().empty());
  // Two blanks follow the colon: one belongs to the message, the other is the leading blank of the
  // address looked up, which was lowered but kept.
  EXPECT_NE(capture.messages()[0].find(L"addr not found:  ann@example.com"), std::wstring::npos);
}

TEST_F(UserTest, FullUserRoundTripsThroughPackedBytes) {
  ZrUser user = fullUser();
  EXPECT_EQ(user.getDisplayName(), L"Ann Smith");
  EXPECT_EQ(user.getFirstName(), L"Ann");
  EXPECT_EQ(user.getLastName(), L"Smith");

  // Filled by the round trip with the record read back, so that single fields can be examined
  // beside the loaded object.
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(user, &parsed);
  auto* loaded = dynamic_cast<ZrUser*>(object.get());
  ASSERT_NE(loaded, nullptr);
  // The path names the class first and then its base.
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrUser.ZrDatastoreObject");
  EXPECT_EQ(loaded->getDsId().getPath(), L"/zr/1/user_42");
  EXPECT_EQ(loaded->getUserId(), 42);
  // The kind is checked beside the bytes, so a salt that came back as some other kind of value
  // would not pass.
  EXPECT_EQ(loaded->getPasswordSalt().getKind(), ZrValue::kBinary);
  EXPECT_EQ(bytesOf(loaded->getPasswordSalt()), std::vector<uint8_t>(std::begin(kSalt), std::end(kSalt)));
  EXPECT_EQ(bytesOf(loaded->getPasswordHash()), std::vector<uint8_t>(std::begin(kHash), std::end(kHash)));
  EXPECT_EQ(loaded->getDisplayName(), L"Ann Smith");
  EXPECT_EQ(loaded->getFirstName(), L"Ann");
  EXPECT_EQ(loaded->getLastName(), L"Smith");
  EXPECT_EQ(loaded->getCreationDate(), 1700000000u);
  EXPECT_EQ(loaded->getRoles(), 5u);
  EXPECT_EQ(loaded->getVolumeId(), 7u);
  EXPECT_EQ(loaded->getFileServerPath().getPath(), L"/zr/1/fs_3");
  EXPECT_EQ(loaded->getEmailAddrs(), user.getEmailAddrs());
  EXPECT_EQ(loaded->getEmailAddr(), L"ann@example.com");
  EXPECT_EQ(loaded->getReferrals(), user.getReferrals());
  EXPECT_EQ(loaded->getGeneration(), 9u);
  EXPECT_EQ(loaded->getPartner(), L"partnerco");
  EXPECT_EQ(loaded->getPartnerUserId(), L"p-77");
  EXPECT_EQ(loaded->getLocale(), L"en_GB");
  EXPECT_EQ(loaded->getNotifiedMap(), user.getNotifiedMap());

  // The notified map holds its booleans directly; an address left out of the
  // map is kept as a null field and skipped on load.
  bool welcome = false;
  // An unbound record serves as a view: getRecord attaches it to the nested map inside the parsed
  // record.
  ZrRecord notified(ZrRecord::kUnbound);
  ASSERT_TRUE(parsed.lookupField("notified_map").getRecord(notified));
  EXPECT_EQ(ZrRecordAccess::getBool(notified, "welcome", welcome), ZrRecordAccess::kFound);
  EXPECT_TRUE(welcome);
  loaded->getNotifiedMap().erase(L"welcome");
  // Saved over the record that still holds "welcome", which is the case that matters: the old
  // entry must not come back. With a new record there would be nothing to clear.
  loaded->save(parsed);
  zrtest::repack(parsed);
  // Loaded into a new user, so entries can come only from the record. What remains is "quota_90"
  // with its false value.
  ZrUser again;
  again.load(parsed);
  EXPECT_EQ(again.getNotifiedMap(), (ZrUser::NotifiedMap{{L"quota_90", false}}));
}

TEST_F(UserTest, EmptyUserRecordAndRequiredAddressMap) {
  ZrUser user;
  ZrRecord record;
  user.save(record);
  // "email_addrs" is written even empty; empty keyed maps and defaults are not.
  ZrRecord addrs(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("email_addrs").getRecord(addrs));
  EXPECT_EQ(addrs.usedFieldCount(), 0u);
  for (const char* absent : {"referral_map", "notified_map", "generation", "partner", "partner_userid", "locale"}) {
    EXPECT_FALSE(record.lookupField(absent).isValid()) << absent;
  }
  uint32_t userId = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "userid", userId), ZrRecordAccess::kFound);
  // The id of a user that was never given one is -1, which reads as this value when taken as an
  // unsigned 32-bit number.
  EXPECT_EQ(userId, 0xFFFFFFFFu);
  ZrUser reloaded;
  reloaded.load(record);  // an empty map loads
  EXPECT_TRUE(reloaded.getEmailAddrs().empty());

  // Damaged "email_addrs" fails the load with the exchange's status and
  // leaves the map empty; the other keyed maps never fail.
  ZrUser full = fullUser();
  // One way to damage a saved user, with the message expected from loading it. The damage is a
  // plain function pointer, so the lambdas below cannot capture anything.
  struct Case {
    const char* name;
    void (*damage)(ZrRecord&);
    const wchar_t* message;  // empty: loads
  };
  const Case cases[] = {
      {"not a record", [](ZrRecord& r) { r.getField("email_addrs").setString(L"x", ZrRecordAccess::kKeepFlags); },
       L"exchange of email_addrs failed with status 1"},
      {"entry without addr",
       [](ZrRecord& r) {
         // Binding ties each local record to its place inside the outer one, so clearing "addr"
         // two levels down changes the record passed in.
         ZrRecord nested(ZrRecord::kUnbound);
         r.getField("email_addrs").bindRecord(nested);
         ZrRecord entry(ZrRecord::kUnbound);
         nested.getField("ann@example.com").bindRecord(entry);
         entry.getField("addr").setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
       },
       L"exchange of email_addrs failed with status 1"},
      {"damaged referrals and notified map",
       [](ZrRecord& r) {
         r.getField("referral_map").setString(L"x", ZrRecordAccess::kKeepFlags);
         ZrRecord nested(ZrRecord::kUnbound);
         r.getField("notified_map").bindRecord(nested);
         // Text where a boolean is expected. The entry is passed over, so the loaded map ends up
         // empty and no error is raised.
         nested.getField("welcome").setString(L"yes", ZrRecordAccess::kKeepFlags);
       },
       L""},
  };
  int refused = 0;
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrRecord damaged;
    // Saved anew for each case, so that damage from one does not carry into the next.
    full.save(damaged);
    c.damage(damaged);
    // Starts with content of its own, so an empty map after the load shows that old entries were
    // cleared and not merely that none were added.
    ZrUser target = fullUser();
    try {
      target.load(damaged);
      ++taken;
      // A case that was expected to fail but loads is caught here, because its message is not
      // empty.
      EXPECT_EQ(std::wstring(c.message), L"");
      EXPECT_EQ(target.getEmailAddrs(), full.getEmailAddrs());
      EXPECT_TRUE(target.getReferrals().empty());
      EXPECT_TRUE(target.getNotifiedMap().empty());
    } catch (const ZrRecordException& e) {
      ++refused;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(target.getEmailAddrs().empty());
    }
  }
  // The counts make sure that both outcomes really occurred. They have to be adjusted whenever a
  // case is added.
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(taken, 1);

  // A record without the field at all cannot be loaded (status 2).
  ZrRecord saved;
  full.save(saved);
  ZrRecord withoutAddrs;
  withoutAddrs.setObjectTypePath(saved.getObjectTypePath(), false);
  for (ZrRecordFieldIterator it = saved.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& field = it.field();
    if (std::string(field.getName()) == "email_addrs") continue;
    ZrRecord nested(ZrRecord::kUnbound);
    ZrValue value;
    // Nested records are copied through their own calls; other fields go across as plain values.
    if (field.getType() == ZrValue::kRecord && field.getRecord(nested)) {
      withoutAddrs.getField(field.getName()).setRecord(nested, ZrRecordAccess::kKeepFlags);
    } else if (field.getValue(value)) {
      withoutAddrs.getField(field.getName()).setValue(value, ZrRecordAccess::kKeepFlags);
    }
  }
  ZrUser fromBare = fullUser();
  try {
    fromBare.load(withoutAddrs);
    FAIL() << "a user without email_addrs must not load";
  } catch (const ZrRecordException& e) {
    // Status 2 tells an absent field from a damaged one, which gives status 1 above.
    EXPECT_EQ(e.message(), L"exchange of email_addrs failed with status 2");
  }
  EXPECT_TRUE(fromBare.getEmailAddrs().empty());
}

TEST_F(UserTest, TextFormLeavesOutTheSecrets) {
  const ZrUser user = fullUser();
  std::wostringstream text;
  text << user;
  EXPECT_EQ(text.str(),
            L"username=ann@example.com displayname=Ann Smith firstname=Ann lastname=Smith creationdate=1700000000 "
            L"userId=42 roles=5 volumeId=7 fileServerPath=/zr/1/fs_3 generation=9 partner=partnerco "
            L"partnerUserId=p-77 locale=en_GB");
  // Looks for the names of the two fields as well as their bytes as hex in either case. For the
  // hash the first three bytes are enough to give it away.
  for (const wchar_t* secret : {L"passwordSalt", L"passwordHash", L"DEADBEEF", L"deadbeef", L"C0FFEE", L"c0ffee"}) {
    EXPECT_EQ(text.str().find(secret), std::wstring::npos) << zr::toNarrow(secret);
  }

  std::wostringstream null;
  // The cast selects the overload for user pointers; a bare nullptr has a type of its own.
  null << static_cast<const ZrUser*>(nullptr);
  EXPECT_EQ(null.str(), L"null");

  // Without a primary address the text form cannot be made.
  std::wostringstream none;
  EXPECT_THROW(none << ZrUser(), ZrDatastoreException);
  // The address has to be looked up before any text goes out, so that a failure leaves no
  // half-written line in the stream.
  EXPECT_EQ(none.str(), L"");
}

}  // namespace
}  // namespace zruser_test
