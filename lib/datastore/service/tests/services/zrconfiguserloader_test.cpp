// The configured user loader: reading "user_database", the system users'
// checks, strict 64-bit quotas, registration through the authentication
// manager with quotas for new users only, and no secret in any log line.

#include "services/zrconfiguserloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracltestutil.h"
#include "auth/zrauthmanager.h"
#include "auth/zrfakeauthhandler.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "crypto/zrhash.h"
#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "test_support/zrsaltedmd5.h"
#include "text/zrunicode.h"
#include "user/zruser.h"
#include "util/zrclock.h"
#include "util/zrtextutil.h"

namespace zrconfiguserloader_test {
namespace {

using zrtest::bytesOf;
using zrtest::FakeAuthHandler;
using zrtest::saltedMd5;

// The fake handlers are registered under this domain. A configuration reaches them only when its
// domain attribute names it, so a test that wants no handler gives another domain.
constexpr wchar_t kDomain[] = L"users.example";

// Each test gets its own loader, wired to a private authentication manager instead of the shared
// instance and to a quota callback that just records. Nothing registered or loaded in one test can
// therefore change the result of another.
class ConfigUserLoaderTest : public ::testing::Test {
 protected:
  // Xerces has to be initialised before the first parse, so this runs ahead of each test body.
  void SetUp() override {
    zrtest::registerAclTypes();
    zrInitXerces();
  }

  static ZrLogger* loaderLog() { return zrGetLogger(L"datastore.config_user_loader"); }

  // Configures the loader from a root element holding the given text.
  void configure(const std::wstring& body) {
    // Each call parses a new document with the same parser, so one test can configure its loader
    // many times. The ASSERT leaves only this helper when there is no document; the calling test
    // carries on with its own checks.
    ZrConfigElement* root = m_parser.parseString(L"<config>" + body + L"</config>");
    ASSERT_NE(m_parser.getDocument(), nullptr);
    m_loader.configure(root);
  }

  // The id is read at run time and put into both the attributes and the expected messages, so the
  // tests hold whatever number the manager uses for the root bucket.
  static std::wstring rootBucket() { return std::to_wstring(ZrDsIdManager::instance()->getRootBucket()); }

  ZrXmlFileParser<ZrConfigElement> m_parser;
  ZrAuthManager m_authManager;
  // Pairs of user id and quota, in the order the loader set them. Declared ahead of m_loader
  // because the callback writes here and members are destroyed in reverse order, so the loader
  // goes first.
  std::vector<std::pair<uint32_t, int64_t>> m_quotaCalls;
  // The callback reports success, so a missing entry in m_quotaCalls means that the loader did not
  // ask for a quota, not that setting one failed.
  ZrConfigUserLoader m_loader{m_authManager, [this](uint32_t userId, int64_t quota) {
                                m_quotaCalls.emplace_back(userId, quota);
                                return true;
                              }};
};

// The three users differ in how much they give: the first sets all the attributes read here, the
// second has a creation date of 0 and an email2 equal to its username, and the third gives just a
// name, password, display name and quota.
TEST_F(ConfigUserLoaderTest, ReadsUsersFromTheConfiguration) {
  // The clock is replaced before the configuration is read, because users without a creation date
  // take the load time, and the test must know that time to the second.
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  configure(
      L"<user_database domain='users.example'>"
      L"  <user roles='5' id='42' username=' Ann@Example.COM ' email2='ann.smith@example.org' password='pa55'"
      L"        displayname=' Ann Smith ' firstname='Ann ' lastname=' Smith' creationdate='1234567'"
      L"        vid='9' fileQuota='10737418240'/>"
      L"  <user username='bob@example.com' email2='BOB@example.com' password='w\u00f6rd' displayname='Bob'"
      L"        creationdate='0' fileQuota='-1'/>"
      L"  <user username='cy@example.com' password='x' displayname='Cy' fileQuota='0'/>"
      L"</user_database>");
  EXPECT_EQ(m_loader.getDomain(), kDomain);
  ASSERT_EQ(m_loader.getUsers().size(), 3u);
  // Quotas are kept beside the users, one for each and in the same order. The first, 10 * 2^30 =
  // 10737418240, does not fit in 32 bits, so a narrowing on the way would show here.
  EXPECT_EQ(m_loader.getFileQuotas(), (std::vector<int64_t>{10737418240LL, -1, 0}));

  const ZrUser& ann = *m_loader.getUsers()[0];
  EXPECT_EQ(ann.getUserId(), 42);
  EXPECT_EQ(ann.getRoles(), 5u);
  EXPECT_EQ(ann.getEmailAddr(), L"ann@example.com");
  EXPECT_EQ(ann.getEmailAddrs().size(), 2u);
  EXPECT_FALSE(ann.getEmailAddrRecord(L"ann.smith@example.org").isPrimary());
  EXPECT_EQ(ann.getDisplayName(), L"Ann Smith");
  EXPECT_EQ(ann.getFirstName(), L"Ann");
  EXPECT_EQ(ann.getLastName(), L"Smith");
  EXPECT_EQ(ann.getCreationDate(), 1234567u);
  EXPECT_EQ(ann.getVolumeId(), 9u);

  // Defaults; a creation date of 0 or none is the load time; an email2 that
  // is the username in another case adds nothing.
  const uint32_t now = static_cast<uint32_t>(ZrManualClock::kDefaultWallMillis / 1000);
  // Index 1 gives creationdate='0' and index 2 gives none, and both must end up with the same load
  // time. They also share the one-address result, one through a repeated email2 and the other
  // through having none.
  for (size_t i : {size_t{1}, size_t{2}}) {
    const ZrUser& user = *m_loader.getUsers()[i];
    EXPECT_EQ(user.getUserId(), ZrUser::kUnassignedUserId);
    EXPECT_EQ(user.getRoles(), 1u);
    EXPECT_EQ(user.getVolumeId(), 0u);
    EXPECT_EQ(user.getFirstName(), L"");
    EXPECT_EQ(user.getCreationDate(), now);
    EXPECT_EQ(user.getEmailAddrs().size(), 1u);
  }

  // Salts are 4 random bytes each; the digest is MD5(salt + UTF-8 password).
  const std::pair<size_t, std::wstring> passwords[] = {{0, L"pa55"}, {1, L"w\u00f6rd"}, {2, L"x"}};
  // The salt is random, so no fixed digest can be expected. The test reads the stored salt back
  // and computes the digest again from it and the configured password.
  for (const auto& [index, password] : passwords) {
    const ZrUser& user = *m_loader.getUsers()[index];
    EXPECT_EQ(user.getPasswordSalt().getKind(), ZrValue::kBinary);
    const std::vector<uint8_t> salt = bytesOf(user.getPasswordSalt());
    ASSERT_EQ(salt.size(), 4u);
    EXPECT_EQ(bytesOf(user.getPasswordHash()), saltedMd5(salt, password));
  }
  // Two salts drawn from 4 random bytes agree by chance about once in 2^32 runs, so equal ones
  // would point to a constant salt.
  EXPECT_NE(bytesOf(m_loader.getUsers()[0]->getPasswordSalt()), bytesOf(m_loader.getUsers()[1]->getPasswordSalt()));

  // Without "domain" the service's own domain; without "user_database" no
  // user stays loaded.
  configure(
      L"<user_database><user username='d@example.com' password='p' displayname='D' fileQuota='1'/>"
      L"</user_database>");
  EXPECT_EQ(m_loader.getDomain(), ZrAuthManager::kDefaultDomain);
  EXPECT_EQ(m_loader.getUsers().size(), 1u);
  // The loader still holds one user from the call before, so the empty lists show that configure
  // drops the old users even when the new root has nothing to read.
  configure(L"<other/>");
  EXPECT_TRUE(m_loader.getUsers().empty());
  EXPECT_TRUE(m_loader.getFileQuotas().empty());
}

// The system users need their fixed ids and the root bucket. Beside them, a
// user is refused, with its problem named, when it repeats an address read
// before (as it is stored), gives a negative volume id (it would become a
// huge one) or an id that is no user's bucket.
TEST_F(ConfigUserLoaderTest, SystemUsersNeedTheirIdsAndTheRootBucket) {
  const std::wstring root = rootBucket();
  const std::wstring share = ZrConfigUserLoader::kUnresolvedShareUser;
  const std::wstring contact = ZrConfigUserLoader::kUnresolvedContactUser;
  const wchar_t* shareError = L"invalid unresolved share user or volume id";
  const wchar_t* contactError = L"invalid unresolved contact user or volume id";
  struct Case {
    std::wstring username;
    std::wstring id;
    std::wstring vid;
    std::wstring error;  // empty: taken
  };
  // The fixed ids bind the system addresses and do not reserve the numbers: someone with id 2 in
  // the root bucket is taken. Messages quote the username as written, leading blank and capitals
  // included, although the comparison uses the stored form.
  const Case cases[] = {
      {share, L"2", root, L""},
      {contact, L"3", root, L""},
      {share, L"3", root, shareError},
      {share, L"2", L"12345", shareError},
      {contact, L"2", root, contactError},
      {contact, L"3", L"0", contactError},
      // Another letter case or blanks are the same stored address.
      {L" Unresolved_Share@Nimbulark.com", L"7", root, shareError},
      {L"someone@nimbulark.com", L"2", root, L""},
      {L" First@Example.COM", L"4", L"1", L"user_database: user \" First@Example.COM\" is listed twice"},
      {L"v@example.com", L"4", L"-1",
       L"user_database: user \"v@example.com\": vid -1 is out of range (0 to 2147483647)"},
      // The root bucket holds every user's record.
      {L"r@example.com", root, L"1",
       L"user_database: user \"r@example.com\": id " + root + L" is no user's bucket (1 or more, not the root bucket " +
           root + L")"},
      {L"z@example.com", L"0", L"1",
       L"user_database: user \"z@example.com\": id 0 is no user's bucket (1 or more, not the root bucket " + root +
           L")"},
  };
  // Counting both outcomes proves that the rows really ran and split as intended: 3 taken and 9
  // refused make up the 12 rows of the table.
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.username + L" id=" + c.id + L" vid=" + c.vid));
    // A capture made anew for each row keeps earlier refusals out, so message 0 below belongs to
    // this row.
    zrtest::LogCapture capture(loaderLog(), ZR_LOG_ERROR);
    try {
      configure(
          L"<user_database><user username='first@example.com' password='p' displayname='F' fileQuota='1'/>"
          L"<user username='" +
          c.username + L"' id='" + c.id + L"' vid='" + c.vid +
          L"' password='p' displayname='S' fileQuota='1'/></user_database>");
      // Reached only when configure did not throw. A row that should have been refused is then
      // caught by the next check, since its error text is not empty.
      ++taken;
      EXPECT_EQ(c.error, L"");
      ASSERT_EQ(m_loader.getUsers().size(), 2u);
      EXPECT_EQ(m_loader.getUsers()[1]->getUserId(), std::stoi(c.id));
    } catch (const ZrConfigElementException& e) {
      ++refused;
      ASSERT_NE(c.error, L"");
      // The whole message is compared, so a row refused for a different reason than the intended
      // one fails too.
      EXPECT_EQ(e.message(), c.error);
      // The user read before the failing one stays loaded.
      ASSERT_EQ(m_loader.getUsers().size(), 1u);
      EXPECT_EQ(m_loader.getUsers()[0]->getEmailAddr(), L"first@example.com");
      // A refusal writes exactly one error line, which carries the exception's class name and
      // message. A second line would mean that the loader reports the same failure again on the
      // way out.
      ASSERT_EQ(capture.messages().size(), 1u);
      EXPECT_NE(capture.messages()[0].find(std::wstring(L"THROW: ZrConfigElementException: ") + c.error),
                std::wstring::npos);
    }
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(refused, 9);
}

// A second address is an address too. Were it an earlier user's, one of the
// two users would be found by it at start and the other skipped as known,
// without a line; were it a system user's, that user's address would go to
// another id.
TEST_F(ConfigUserLoaderTest, ASecondAddressIsNoOtherUsersAddress) {
  const std::wstring root = rootBucket();
  struct Case {
    std::wstring username;
    std::wstring email2;
    std::wstring id;
    std::wstring vid;
    std::wstring error;  // empty: taken
  };
  const Case cases[] = {
      {L"second@example.com", L"Second.Alias@example.com", L"5", L"1", L""},
      {L"second@example.com", L"SECOND@example.com", L"5", L"1", L""},  // its own name: one address
      {L"second@example.com", L" First@Example.com", L"5", L"1",
       L"user_database: user \"second@example.com\": address first@example.com is an earlier user's"},
      {L"second@example.com", L"first.alias@example.com", L"5", L"1",
       L"user_database: user \"second@example.com\": address first.alias@example.com is an earlier user's"},
      {L"First.Alias@example.com", L"", L"5", L"1", L"user_database: user \"First.Alias@example.com\" is listed twice"},
      {L"second@example.com", ZrConfigUserLoader::kUnresolvedShareUser, L"5", L"1",
       L"invalid unresolved share user or volume id"},
      {L"second@example.com", L"Unresolved_Contact@Nimbulark.com", L"5", root,
       L"invalid unresolved contact user or volume id"},
      {L"second@example.com", ZrConfigUserLoader::kUnresolvedShareUser, L"2", root, L""},
  };
  // Of the 8 rows, 3 must load and 5 must be refused; the counters are checked after the loop so
  // that no row can drop out unnoticed.
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.username + L" email2=" + c.email2));
    try {
      configure(
          L"<user_database><user username='first@example.com' email2='first.alias@example.com' password='p'"
          L" displayname='F' fileQuota='1'/>"
          L"<user username='" +
          c.username + L"' email2='" + c.email2 + L"' id='" + c.id + L"' vid='" + c.vid +
          L"' password='p' displayname='S' fileQuota='1'/></user_database>");
      ++taken;
      EXPECT_EQ(c.error, L"");
      ASSERT_EQ(m_loader.getUsers().size(), 2u);
      // The primary address stays the username in all the taken rows, also in the last one, where
      // the email2 is a system user's address.
      EXPECT_EQ(m_loader.getUsers()[1]->getEmailAddr(), L"second@example.com");
    } catch (const ZrConfigElementException& e) {
      ++refused;
      EXPECT_EQ(e.message(), c.error);
      ASSERT_EQ(m_loader.getUsers().size(), 1u);
    }
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(refused, 5);
}

// The number must fill the whole attribute and fit in a signed 64-bit integer, and -1 is the one
// negative value taken here. Missing, empty, fractional and trailing characters are refused
// instead of being read as 0 or as the leading digits.
TEST_F(ConfigUserLoaderTest, FileQuotaIsAStrictSigned64BitNumber) {
  // The row holds the attribute with its name, not just the value, so that a missing attribute and
  // an empty one can be told apart.
  struct Case {
    const wchar_t* attribute;  // the whole fileQuota attribute; empty: none
    bool taken;
    int64_t value;
  };
  // The limits are tried from both sides: 9223372036854775807 is taken, and one more is refused
  // instead of being clamped to the maximum. The smallest 64-bit value does fit the type but falls
  // under the rule against negatives other than -1. For '12x' a lenient parser would return 12.
  const Case cases[] = {
      {L"fileQuota='9223372036854775807'", true, INT64_MAX},
      {L"fileQuota='-1'", true, -1},  // no limit
      {L"fileQuota='-2'", false, 0},
      {L"fileQuota='-9223372036854775808'", false, 0},
      {L"fileQuota='+5'", true, 5},
      {L"", false, 0},
      {L"fileQuota=''", false, 0},
      {L"fileQuota='9223372036854775808'", false, 0},
      {L"fileQuota='12x'", false, 0},
      {L"fileQuota='1 '", false, 0},
      {L"fileQuota='1.5'", false, 0},
      {L"fileQuota='x'", false, 0},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.attribute));
    try {
      configure(std::wstring(L"<user_database><user username='a@example.com' password='p' displayname='A' ") +
                c.attribute + L"/></user_database>");
      ++taken;
      EXPECT_TRUE(c.taken);
      // The quota list has to hold this one value alone, which also shows that nothing is left
      // over from the rows before.
      EXPECT_EQ(m_loader.getFileQuotas(), std::vector<int64_t>{c.value});
    } catch (const ZrConfigElementException&) {
      ++refused;
      EXPECT_FALSE(c.taken);
      // The only user of the configuration was the failing one, so nothing may stay loaded; a user
      // is not kept without a valid quota.
      EXPECT_TRUE(m_loader.getUsers().empty());
    }
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(refused, 9);
}

TEST_F(ConfigUserLoaderTest, TakesThePasswordInItsStoredForm) {
  // The stored form is the salt and MD5(salt + UTF-8 password) in hex; a
  // user given it keeps exactly that salt and digest.
  const std::vector<uint8_t> salt = {0x0a, 0xb1, 0xc2, 0xff};
  // The password has a letter that takes two bytes in UTF-8, so the digest depends on the encoding
  // as well as on the salt.
  const std::vector<uint8_t> digest = saltedMd5(salt, L"w\u00f6rd");
  const std::wstring saltHex = ZrHash::toHex(salt.data(), salt.size());
  const std::wstring digestHex = ZrHash::toHex(digest.data(), digest.size());
  // Both letter cases of the digest are needed: one row configures the lower-case form, and the
  // log check below searches for either.
  std::wstring lowerDigest = digestHex;
  for (wchar_t& ch : lowerDigest) ch = static_cast<wchar_t>(std::towlower(ch));
  struct Case {
    std::wstring attributes;
    bool taken;
  };
  // A valid salt has 8 hex digits for 4 bytes and a valid digest 32 for 16 bytes. The row ending
  // in " 1" keeps the length at 30 + 2 = 32, so only the blank can get it refused; likewise
  // '0AB1C2FG' has the right length and one wrong digit.
  const Case cases[] = {
      {L"password_salt='" + saltHex + L"' password_hash='" + digestHex + L"'", true},
      {L"password_salt='0AB1c2Ff' password_hash='" + lowerDigest + L"'", true},
      // Both forms, half of the stored form, wrong lengths, not hex.
      {L"password='p' password_salt='" + saltHex + L"' password_hash='" + digestHex + L"'", false},
      {L"password_salt='" + saltHex + L"'", false},
      {L"password_hash='" + digestHex + L"'", false},
      {L"password_salt='0AB1C2' password_hash='" + digestHex + L"'", false},
      {L"password_salt='" + saltHex + L"' password_hash='" + digestHex + L"00'", false},
      {L"password_salt='0AB1C2FG' password_hash='" + digestHex + L"'", false},
      {L"password_salt='" + saltHex + L"' password_hash='" + digestHex.substr(0, 30) + L" 1'", false},
      // Neither form.
      {L"", false},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.attributes));
    // Two loggers are watched at a detailed level, because the attributes pass through the
    // configuration element before the loader sees them, and either could write a value out.
    zrtest::LogCapture capture(loaderLog(), ZR_LOG_DEBUG2);
    zrtest::LogCapture elementCapture(zrGetLogger(L"ConfigElement.Logger"), ZR_LOG_DEBUG2);
    try {
      configure(L"<user_database><user username='a@example.com' displayname='A' fileQuota='1' " + c.attributes +
                L"/></user_database>");
      ++taken;
      EXPECT_TRUE(c.taken);
      ASSERT_EQ(m_loader.getUsers().size(), 1u);
      // The bytes are compared with the original salt and digest, so the mixed-case row must
      // decode to the same values as the first one.
      EXPECT_EQ(bytesOf(m_loader.getUsers()[0]->getPasswordSalt()), salt);
      EXPECT_EQ(bytesOf(m_loader.getUsers()[0]->getPasswordHash()), digest);
    } catch (const ZrConfigElementException&) {
      ++refused;
      EXPECT_FALSE(c.taken);
      EXPECT_TRUE(m_loader.getUsers().empty());
    }
    // A refusal names the attribute, never the secret it holds.
    for (const std::vector<std::wstring>& lines : {capture.lines(), elementCapture.lines()}) {
      // Only the first 30 digits are searched for, because one refused row replaces the last two.
      // That prefix is common to all the rows that carry the digest, so one search covers them.
      for (const std::wstring& line : lines) {
        EXPECT_EQ(line.find(digestHex.substr(0, 30)), std::wstring::npos) << zr::toNarrow(line);
        EXPECT_EQ(line.find(lowerDigest.substr(0, 30)), std::wstring::npos) << zr::toNarrow(line);
      }
    }
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(refused, 8);
}

// The four users take the four ways through registration: already known, new without an id,
// refused by the handler, and new with a fixed id.
TEST_F(ConfigUserLoaderTest, RegistersUnknownUsersAndSetsTheirQuotas) {
  FakeAuthHandler handler(L"h");
  // With this off, the fake finds only the names in its known set, so the other users go on to
  // createUser.
  handler.knowsEveryone = false;
  handler.known.insert(L"known@example.com");
  handler.refused.insert(L"refused@example.com");
  m_authManager.addHandler(kDomain, &handler);
  configure(
      L"<user_database domain='users.example'>"
      L"  <user username='known@example.com' password='p' displayname='K' fileQuota='1'/>"
      L"  <user username='new@example.com' password='p' displayname='N' fileQuota='2000'/>"
      L"  <user username='refused@example.com' password='p' displayname='R' fileQuota='3'/>"
      L"  <user id='77' username='fixed@example.com' password='p' displayname='F' fileQuota='-1'/>"
      L"</user_database>");
  zrtest::LogCapture capture(loaderLog(), ZR_LOG_ERROR);
  // The result is the number of users gone through, not of those created: it is 4 although one was
  // known and one refused.
  EXPECT_EQ(m_loader.registerUsers(), 4u);

  // The known user is neither created nor given a quota; the refused one is
  // logged; new users get their quota under the id they ended up with.
  EXPECT_EQ(m_quotaCalls, (std::vector<std::pair<uint32_t, int64_t>>{{100u, 2000}, {77u, -1}}));
  // Each user is looked up by name first and created only when that finds nothing, so the known
  // user has one call and the other three have two.
  EXPECT_EQ(handler.calls, (std::vector<std::wstring>{L"h:byName:known@example.com", L"h:byName:new@example.com",
                                                      L"h:create:new@example.com", L"h:byName:refused@example.com",
                                                      L"h:create:refused@example.com", L"h:byName:fixed@example.com",
                                                      L"h:create:fixed@example.com"}));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(L"ZrConfigUserLoader: createUser failed"), std::wstring::npos);

  // A handler that throws costs each user its registration, nothing more.
  handler.failure = L"store offline";
  capture.clear();
  m_quotaCalls.clear();
  EXPECT_EQ(m_loader.registerUsers(), 4u);
  EXPECT_TRUE(m_quotaCalls.empty());
  size_t failures = 0;
  // The comparison gives 0 or 1, so the sum is the number of lines that name this failure; it must
  // reach one for each user, which shows that the loop went on after the first exception.
  for (const std::wstring& line : capture.messages()) {
    failures += line.find(L"ZrConfigUserLoader: createUser failed with exception store offline") != std::wstring::npos;
  }
  EXPECT_EQ(failures, 4u);
}

// No handler serves the configured domain, so the authentication manager answers each user with an
// "invalid domain" exception. The loader has to catch it per user, since one that left start()
// would stop the start-up and skip the second user.
TEST_F(ConfigUserLoaderTest, WithoutAHandlerEachUserFailsAndStartReturns) {
  configure(
      L"<user_database domain='nobody.example'>"
      L"  <user username='a@example.com' password='p' displayname='A' fileQuota='1'/>"
      L"  <user username='b@example.com' password='p' displayname='B' fileQuota='2'/>"
      L"</user_database>");
  // Set up after configure, so lines written while reading the users are not in it and the first
  // message is the one from start().
  zrtest::LogCapture capture(loaderLog(), ZR_LOG_DEBUG2);
  m_loader.start();
  EXPECT_TRUE(m_quotaCalls.empty());
  std::vector<std::wstring> failures;
  for (const std::wstring& line : capture.messages()) {
    if (line.find(L"ZrConfigUserLoader: createUser failed with exception invalid domain") != std::wstring::npos) {
      failures.push_back(line);
    }
  }
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_EQ(capture.messages().at(0), L"Registering with AuthManager");
}

// The whole path from reading to registration runs with the four loggers at their most detailed
// level in this test, and each captured line is searched for the password and for what is derived
// from it.
TEST_F(ConfigUserLoaderTest, NoSecretReachesALogLine) {
  const std::wstring password = L"Tr0ub4dor#3-horse";
  FakeAuthHandler handler(L"h");
  handler.knowsEveryone = false;
  m_authManager.addHandler(kDomain, &handler);
  const std::vector<ZrLogger*> loggers = {loaderLog(), zrGetLogger(L"datastore.user"),
                                          zrGetLogger(L"framework.auth_manager"), zrGetLogger(L"framework.hash")};
  // The captures have to be in place before the users are read, because the password is handled
  // during configure as well as during registration.
  std::vector<std::unique_ptr<zrtest::LogCapture>> captures;
  for (ZrLogger* logger : loggers) {
    captures.push_back(std::make_unique<zrtest::LogCapture>(logger, ZR_LOG_TRACE_TIMING));
  }
  ZrConfigElement* root = m_parser.parseString(
      L"<config><user_database domain='users.example'><user username='ann@example.com' password='" + password +
      L"' displayname='Ann' fileQuota='5'/></user_database></config>");
  m_loader.reconfigure(root);  // configure, then register
  // Both results are required before the search: without a loaded and registered user there would
  // be few lines to look at, and the test would pass without proving much.
  ASSERT_EQ(m_loader.getUsers().size(), 1u);
  ASSERT_EQ(m_quotaCalls.size(), 1u);

  const ZrUser& user = *m_loader.getUsers()[0];
  const std::vector<uint8_t> salt = bytesOf(user.getPasswordSalt());
  const std::vector<uint8_t> hash = bytesOf(user.getPasswordHash());
  // The salt and digest are read back from the user because the salt is random. The digest is
  // searched for as plain hex and as a byte dump, and the two field names would give away a
  // printed user record.
  std::vector<std::wstring> secrets = {password,
                                       ZrHash::toHex(salt.data(), salt.size()),
                                       ZrHash::toHex(hash.data(), hash.size()),
                                       zr::bytesDumpText(hash.data(), hash.size()),
                                       L"passwordSalt",
                                       L"passwordHash"};
  // Entries 1 and 2 are the hex forms of the salt and the digest. They are added again in lower
  // case, since a log line could print them either way.
  for (size_t i = 1; i <= 2; ++i) {
    std::wstring lower = secrets[i];
    for (wchar_t& ch : lower) ch = static_cast<wchar_t>(std::towlower(ch));
    secrets.push_back(lower);
  }
  size_t lineCount = 0;
  bool sawReadUser = false;
  for (const auto& capture : captures) {
    for (const std::wstring& line : capture->lines()) {
      ++lineCount;
      sawReadUser |= line.find(L"Read user username=ann@example.com ") != std::wstring::npos;
      for (const std::wstring& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::wstring::npos) << zr::toNarrow(line);
      }
    }
  }
  // One expected line must have been seen and more than three captured, so the test cannot pass
  // merely because logging was silent.
  EXPECT_TRUE(sawReadUser);
  EXPECT_GT(lineCount, 3u);
}

}  // namespace
}  // namespace zrconfiguserloader_test
