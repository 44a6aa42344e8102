// The authentication manager: routing by domain to registered handlers,
// "invalid domain", and handler failures surfacing as ZrAuthException.

#include "auth/zrauthmanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "auth/zrauthexception.h"
#include "auth/zrfakeauthhandler.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "login/zrauthtoken.h"
#include "test_support/zrcapturingappender.h"
#include "user/zruser.h"

namespace zrauthmanager_test {
namespace {

using zrtest::FakeAuthHandler;

class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  // The captures below attach to this logger, so the name must match the one the manager logs
  // under.
  static ZrLogger* managerLog() { return zrGetLogger(L"framework.auth_manager"); }

  // Only the username is filled in. The user id is left for the handler to assign during creation.
  static ZrUser newUser(const std::wstring& address) {
    ZrUser user;
    user.setUsername(address);
    return user;
  }
};

TEST_F(AuthManagerTest, RoutesByExactDomain) {
  ZrAuthManager manager;
  FakeAuthHandler first(L"a");
  FakeAuthHandler second(L"b");
  zrtest::LogCapture capture(managerLog(), ZR_LOG_DEBUG2);
  manager.addHandler(L"a.example", &first);
  manager.addHandler(L"b.example", &second);
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{L"Adding handler for domain a.example",
                                                           L"Adding handler for domain b.example"}));

  std::unique_ptr<ZrUser> user;
  EXPECT_TRUE(manager.getUserByName(L"a.example", L"ann@example.com", user));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->getEmailAddr(), L"a@example.com");
  EXPECT_TRUE(manager.getUserById(L"b.example", 42, user));
  EXPECT_EQ(user->getEmailAddr(), L"b@example.com");
  // A handler that does not know the user answers false, which the manager passes on without
  // throwing. The pointer is reset first because it still holds the user from the previous lookup.
  second.knowsEveryone = false;
  user.reset();
  EXPECT_FALSE(manager.getUserById(L"b.example", 43, user));
  EXPECT_FALSE(user);
  EXPECT_EQ(first.calls, std::vector<std::wstring>{L"a:byName:ann@example.com"});
  EXPECT_EQ(second.calls, (std::vector<std::wstring>{L"b:byId:42", L"b:byId:43"}));

  // A second handler for a domain replaces the first.
  FakeAuthHandler replacement(L"c");
  // Registering "a.example" again sends later lookups to the new handler, and the first one's call
  // count stays at 1.
  manager.addHandler(L"a.example", &replacement);
  EXPECT_TRUE(manager.getUserByName(L"a.example", L"x", user));
  EXPECT_EQ(user->getEmailAddr(), L"c@example.com");
  EXPECT_EQ(first.calls.size(), 1u);
}

TEST_F(AuthManagerTest, UnknownDomainIsInvalid) {
  ZrAuthManager manager;
  FakeAuthHandler handler(L"a");
  manager.addHandler(L"a.example", &handler);
  zrtest::LogCapture capture(managerLog(), ZR_LOG_ERROR);

  // Domains match exactly, letter case included.
  std::unique_ptr<ZrUser> user;
  // Caught by hand because the type name and the message are examined, which EXPECT_THROW alone
  // would not do.
  try {
    manager.getUserById(L"A.example", 1, user);
    FAIL() << "an unknown domain must throw";
  } catch (const ZrAuthException& e) {
    EXPECT_EQ(e.typeName(), L"ZrAuthException");
    EXPECT_EQ(e.message(), L"invalid domain");
  }
  const std::vector<std::wstring> lines = capture.messages();
  // Stops the test here when lines are missing, since the next check indexes into the vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find(L"No handler found for domain A.example among the 1 registered handlers."),
            std::wstring::npos);
  // The throw is logged once, where the error is found; the lookup that
  // passes it on logs its own line and throws without logging it again.
  int throwLines = 0;
  bool lookupLogged = false;
  for (const std::wstring& line : lines) {
    throwLines += line.find(L"THROW: ZrAuthException: invalid domain") != std::wstring::npos ? 1 : 0;
    lookupLogged |= line.find(L"user lookup failed with exception invalid domain") != std::wstring::npos;
  }
  EXPECT_EQ(throwLines, 1);
  EXPECT_TRUE(lookupLogged);

  ZrUser created = newUser(L"ann@example.com");
  // The lookup by name and the creation must refuse an unregistered domain as well, and the empty
  // call list below proves that none of the attempts fell through to the one registered handler.
  EXPECT_THROW(manager.getUserByName(L"other", L"ann@example.com", user), ZrAuthException);
  EXPECT_THROW(manager.createUser(created, L"other"), ZrAuthException);
  EXPECT_TRUE(handler.calls.empty());
}

// Authentication goes to the handler of the credentials' domain and answers
// its result; a domain without a handler answers 4 after an error line and
// throws nothing.
TEST_F(AuthManagerTest, AuthenticationRoutesByTheCredentialsDomain) {
  ZrAuthManager manager;
  FakeAuthHandler handler(L"a");
  manager.addHandler(L"a.example", &handler);
  ZrAuthToken token;

  ZrAuthenticationData credentials;
  credentials.userName = L"ann@example.com";
  credentials.domain = L"a.example";
  // A rejected login is an ordinary return value, so this code and the success code after it must
  // both come back unchanged.
  handler.authenticateResult = ZrAuthHandler::kAuthIncorrectHash;
  EXPECT_EQ(manager.authenticate(credentials, token), ZrAuthHandler::kAuthIncorrectHash);
  handler.authenticateResult = ZrAuthHandler::kAuthSuccess;
  EXPECT_EQ(manager.authenticate(credentials, token), ZrAuthHandler::kAuthSuccess);
  EXPECT_EQ(handler.calls,
            (std::vector<std::wstring>{L"a:authenticate:ann@example.com", L"a:authenticate:ann@example.com"}));

  // Capturing starts only now, so the three lines counted below all belong to the attempt that
  // finds no handler.
  zrtest::LogCapture capture(managerLog(), ZR_LOG_DEBUG2);
  // The domain differs from the registered one in a single letter's case, which is enough to miss
  // it. The handler's call count stays at 2.
  credentials.domain = L"A.example";
  EXPECT_EQ(manager.authenticate(credentials, token), ZrAuthHandler::kAuthError);
  EXPECT_EQ(handler.calls.size(), 2u);
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], L"Authenticating user ann@example.com at domain A.example");
  EXPECT_NE(lines[2].find(L"Authentication failure - no handler registered for domain A.example"), std::wstring::npos);
}

TEST_F(AuthManagerTest, HandlerFailureBecomesAuthException) {
  ZrAuthManager manager;
  FakeAuthHandler handler(L"a");
  // With a failure text set, the fake handler throws it from its calls, but still records the call
  // first, which is why two calls are counted after the loop.
  handler.failure = L"database unavailable";
  manager.addHandler(L"a.example", &handler);
  zrtest::LogCapture capture(managerLog(), ZR_LOG_ERROR);
  std::unique_ptr<ZrUser> user;
  // The first pass looks up by name and the second by id, since both must turn the handler's
  // exception into a ZrAuthException that keeps the original text.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) {
        manager.getUserByName(L"a.example", L"ann", user);
      } else {
        manager.getUserById(L"a.example", 7, user);
      }
      FAIL() << "the handler's failure must reach the caller";
    } catch (const ZrAuthException& e) {
      EXPECT_EQ(e.message(), L"database unavailable");
    }
  }
  EXPECT_EQ(handler.calls.size(), 2u);
  bool logged = false;
  // One matching line is enough here; the number of times the failure is logged is not checked.
  for (const std::wstring& line : capture.messages()) {
    logged |= line.find(L"user lookup failed with exception database unavailable") != std::wstring::npos;
  }
  EXPECT_TRUE(logged);

  // createUser lets the handler's own exception through.
  ZrUser created = newUser(L"ann@example.com");
  EXPECT_THROW(manager.createUser(created, L"a.example"), ZrDatastoreException);
}

TEST_F(AuthManagerTest, CreateUserLogsTheOutcome) {
  ZrAuthManager manager;
  FakeAuthHandler handler(L"a");
  manager.addHandler(L"a.example", &handler);
  // The handler is registered before capturing starts, so the two lines expected below are one for
  // each createUser call.
  zrtest::LogCapture capture(managerLog(), ZR_LOG_INFO);

  ZrUser user = newUser(L"ann@example.com");
  EXPECT_TRUE(manager.createUser(user, L"a.example"));
  EXPECT_EQ(user.getUserId(), 100);  // assigned by the handler
  // A refusal makes createUser return false and log the outcome. It is not reported as an
  // exception.
  handler.refused.insert(L"bob@example.com");
  ZrUser refused = newUser(L"bob@example.com");
  EXPECT_FALSE(manager.createUser(refused, L"a.example"));
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the line begins with this text.
  EXPECT_EQ(lines[0].rfind(L"Created user username=ann@example.com ", 0), 0u) << lines[0].size();
  EXPECT_NE(lines[0].find(L" userId=100 "), std::wstring::npos);
  EXPECT_EQ(lines[1].rfind(L"Could not create user username=bob@example.com ", 0), 0u);
  // The refused user appears here too: the handler makes that decision, not the manager.
  EXPECT_EQ(handler.calls, (std::vector<std::wstring>{L"a:create:ann@example.com", L"a:create:bob@example.com"}));
}

}  // namespace
}  // namespace zrauthmanager_test
