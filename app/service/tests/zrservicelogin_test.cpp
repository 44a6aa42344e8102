// The login handshake of the real nimbulark-service, as a client on
// 127.0.0.1 sees it: a name that is no user gets a hello reply like a
// user's (a salt of the same length, the same for the name across calls
// and restarts, from a secret the service keeps in its data folder), and
// failed logins brake only the name they were made for, so that guesses
// from 127.0.0.1 never lock out another user of the service.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "handshake/zrloginattemptlimiter.h"
#include "handshake/zrunknownusersalt.h"
#include "login/zrloginhandler.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrservicelogin_test {
namespace {

using zrtest::printedPassword;
using zrtest::ServiceClient;
using zrtest::ServiceProcess;
using zrtest::waitUntil;
using Bytes = std::vector<uint8_t>;
using Credentials = std::vector<std::pair<std::wstring, std::wstring>>;

using zrtest::kOtherPassword;
using zrtest::kOtherUser;
constexpr char kSaltKeyFile[] = "/unknown-user-salt.key";
// The length of the test user's stored salt.
constexpr size_t kUserSaltBytes = 4;

class ZrServiceLoginTest : public zrtest::ServiceTestBase {
 protected:
  // Logs in on a connection of its own with each of the credentials in
  // turn; the statuses it was told, and the salts of the hello replies,
  // once it has logged in or closed.
  static std::pair<std::vector<int32_t>, std::vector<Bytes>> attempt(ServiceClient& client, uint16_t port,
                                                                     const Credentials& credentials) {
    zrtest::ScriptedLogins& logins = client.newLogins();
    for (const auto& [user, password] : credentials) logins.add(user, password);
    client.connect(port, logins);
    EXPECT_TRUE(waitUntil([&] {
      return logins.statuses().size() == credentials.size() &&
             (client.loggedInUserId() > 0 || client.connectionCount() == 0);
    }));
    return {logins.statuses(), logins.salts()};
  }
};

ZR_THREADED_SUITE(ZrServiceLoginTest);

TEST_F(ZrServiceLoginTest, ANameThatIsNoUserGetsASaltLikeAUsersThatOutlivesARestart) {
  ServiceProcess service;
  startService(service);
  const std::wstring user = zr::fromNarrow(zrtest::kServiceTestUser);
  const std::wstring wrong = zr::fromNarrow(printedPassword(service.stdoutText())) + L"x";
  const Credentials credentials = {
      {user, wrong},
      {L"nobody@nimbulark.test", wrong},
      {L"Nobody@Nimbulark.TEST", wrong},
      {L"somebody@nimbulark.test", wrong},
  };
  const std::vector<int32_t> refused(credentials.size(), ZrLoginHandler::kStatusWrongPassword);

  std::vector<Bytes> before;
  {
    ServiceClient client(service.caFile());
    const auto [statuses, salts] = attempt(client, service.tlsPort(), credentials);
    EXPECT_EQ(statuses, refused);
    before = salts;
    // Asked again, a name gets the same salt.
    EXPECT_EQ(attempt(client, service.tlsPort(), {credentials[1]}).second, std::vector<Bytes>{salts[1]});
  }
  ASSERT_EQ(before.size(), credentials.size());
  for (const Bytes& salt : before) EXPECT_EQ(salt.size(), kUserSaltBytes);
  EXPECT_EQ(before[2], before[1]);
  EXPECT_NE(before[3], before[1]);
  // The secret they come from is the service's alone.
  struct stat status {};
  ASSERT_EQ(::stat(data(kSaltKeyFile).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<size_t>(status.st_size), ZrUnknownUserSalt::kSecretBytes);
  expectCleanStop(service);

  startService(service);
  {
    ServiceClient client(service.caFile());
    const auto [statuses, salts] = attempt(client, service.tlsPort(), credentials);
    EXPECT_EQ(statuses, refused);
    EXPECT_EQ(salts, before);
  }
  expectCleanStop(service);
}

TEST_F(ZrServiceLoginTest, GuessesFromTheSameAddressNeverLockOutAnotherUser) {
  constexpr size_t kLimit = ZrLoginAttemptLimiter::kMaxFailures;
  ServiceProcess service;
  startService(service);
  const std::wstring user = zr::fromNarrow(zrtest::kServiceTestUser);
  const std::wstring password = zr::fromNarrow(printedPassword(service.stdoutText()));
  expectCleanStop(service);
  ASSERT_NO_FATAL_FAILURE(addUser(kOtherUser, kOtherPassword));
  startService(service);

  ServiceClient client(service.caFile());
  const uint16_t port = service.tlsPort();
  const std::vector<int32_t> refused(kLimit, ZrLoginHandler::kStatusWrongPassword);
  // The test user is guessed at, then as many names that are no user.
  EXPECT_EQ(attempt(client, port, Credentials(kLimit, {user, L"guess"})).first, refused);
  Credentials strangers;
  for (size_t i = 0; i < kLimit; ++i) strangers.push_back({L"stranger" + std::to_wstring(i) + L"@x.test", L"guess"});
  EXPECT_EQ(attempt(client, port, strangers).first, refused);
  // The test user's own brake holds, also for the right password.
  EXPECT_EQ(attempt(client, port, {{user, password}}).first, std::vector<int32_t>{ZrLoginHandler::kStatusRejected});
  // The other user logs in from the same address.
  EXPECT_EQ(attempt(client, port, {{kOtherUser, zr::fromNarrow(kOtherPassword)}}).first,
            std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  EXPECT_GT(client.loggedInUserId(), 0);
  client.stopConnections();
  expectCleanStop(service);
}

}  // namespace
}  // namespace zrservicelogin_test
