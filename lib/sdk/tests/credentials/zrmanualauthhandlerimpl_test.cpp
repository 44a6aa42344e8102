// Credentials and the manual authentication handler: setters copy their
// argument and the hash travels as the shared binary value; a host's answer
// given before the request lets it through at once, a request without an
// answer waits for one, and each request consumes one answer (a second
// answer before a request replaces the first and is reported); the password
// never reaches the log.

#include "credentials/zrmanualauthhandlerimpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "credentials/zrauthinfoimpl.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrmanualauthhandlerimpl_test {
namespace {

using ZRIMPL::ZrAuthInfoImpl;
using ZRIMPL::ZrManualAuthHandlerImpl;

ZrValue hashOf(const char* bytes) { return ZrValue(bytes, static_cast<uint32_t>(std::strlen(bytes))); }

std::string bytesOf(const ZrValue& value) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  value.getBinary(bytes, length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

ZrAuthInfoImpl credentials(const wchar_t* user, const wchar_t* password, const char* hash) {
  ZrAuthInfoImpl info;
  info.setDomain(L"corp");
  info.setUserName(user);
  info.setPassword(password);
  if (hash) info.setPasswordHash(hashOf(hash));
  return info;
}

std::string hashIn(ZR::ZrAuthInfo& info) {
  ZrValue hash;
  info.getPasswordHash(hash);
  return bytesOf(hash);
}

TEST(ZrAuthInfoImplTest, SettersCopyAndTheHashIsShared) {
  ZrAuthInfoImpl info;
  EXPECT_STREQ(info.getDomain(), L"");
  EXPECT_STREQ(info.getPassword(), L"");
  ZrValue none;
  info.getPasswordHash(none);
  EXPECT_TRUE(none.isEmpty());

  std::wstring user = L"alice";
  info.setUserName(user.c_str());
  user[0] = L'X';
  EXPECT_STREQ(info.getUserName(), L"alice");
  info.setPassword(L"s3cret-long-enough-for-the-heap");
  info.setPassword(info.getPassword());  // its own text
  EXPECT_STREQ(info.getPassword(), L"s3cret-long-enough-for-the-heap");
  info.setPassword(nullptr);
  EXPECT_STREQ(info.getPassword(), L"");

  // A hash handed out stays intact when the stored one is replaced.
  info.setPasswordHash(hashOf("first-digest"));
  ZrValue out;
  info.getPasswordHash(out);
  info.setPasswordHash(hashOf("second-digest"));
  EXPECT_EQ(bytesOf(out), "first-digest");
  EXPECT_EQ(hashIn(info), "second-digest");
  info.setPasswordHash(ZrValue());
  info.getPasswordHash(out);
  EXPECT_TRUE(out.isEmpty());
}

ZR_THREADED_SUITE(ZrManualAuthHandlerImplTest);

TEST(ZrManualAuthHandlerImplTest, AnswerBeforeTheRequestLetsItThroughAtOnce) {
  ZrManualAuthHandlerImpl handler;
  ZrAuthInfoImpl answer = credentials(L"alice", L"pw", "digest");
  handler.setCredentials(&answer);

  ZrAuthInfoImpl asked;
  EXPECT_TRUE(handler.authRequested(&asked));
  EXPECT_STREQ(asked.getDomain(), L"corp");
  EXPECT_STREQ(asked.getUserName(), L"alice");
  EXPECT_STREQ(asked.getPassword(), L"pw");
  EXPECT_EQ(hashIn(asked), "digest");
}

TEST(ZrManualAuthHandlerImplTest, RequestWaitsForTheAnswer) {
  ZrManualAuthHandlerImpl handler;
  std::atomic<bool> answered{false};
  ZrAuthInfoImpl asked;
  std::thread login([&] {
    handler.authRequested(&asked);
    answered = true;
  });
  EXPECT_FALSE(answered.load());
  ZrAuthInfoImpl answer = credentials(L"bob", L"pw2", nullptr);  // no hash
  handler.setCredentials(&answer);
  login.join();
  EXPECT_TRUE(answered.load());
  EXPECT_STREQ(asked.getUserName(), L"bob");
  ZrValue hash;
  asked.getPasswordHash(hash);
  EXPECT_TRUE(hash.isEmpty());
}

TEST(ZrManualAuthHandlerImplTest, SecondAnswerBeforeARequestReplacesTheFirstAndIsReported) {
  ZrManualAuthHandlerImpl handler;
  zrtest::LogCapture log(zrGetLogger(L"sdk.client"), ZR_LOG_DEBUG3);
  ZrAuthInfoImpl first = credentials(L"alice", L"first-password", "d1");
  ZrAuthInfoImpl second = credentials(L"carol", L"second-password", "d2");
  handler.setCredentials(&first);
  EXPECT_TRUE(log.lines().empty());
  handler.setCredentials(&second);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"setCredentials() called more than once per authRequested()!"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"zrmanualauthhandlerimpl.cpp:"));

  ZrAuthInfoImpl asked;
  handler.authRequested(&asked);
  EXPECT_STREQ(asked.getUserName(), L"carol");
  EXPECT_STREQ(asked.getPassword(), L"second-password");
  EXPECT_EQ(hashIn(asked), "d2");

  // Both answers were used up by that one request: the next waits again.
  std::atomic<bool> answered{false};
  ZrAuthInfoImpl next;
  std::thread login([&] {
    handler.authRequested(&next);
    answered = true;
  });
  EXPECT_FALSE(answered.load());
  handler.setCredentials(&first);
  login.join();
  EXPECT_STREQ(next.getUserName(), L"alice");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"-password"));
}

// A host that answers again while a request is still taking the first
// answer (here from inside the copy, where the host's thread would run in
// parallel): the request gets the first answer whole, never one user's name
// with another's password, and the second answer is reported.
TEST(ZrManualAuthHandlerImplTest, AnswerGivenWhileARequestTakesOneIsNotMixedIntoIt) {
  ZrManualAuthHandlerImpl handler;
  zrtest::LogCapture log(zrGetLogger(L"sdk.client"), ZR_LOG_DEBUG3);
  ZrAuthInfoImpl first = credentials(L"alice", L"alice-password", "d1");
  ZrAuthInfoImpl second = credentials(L"carol", L"carol-password", "d2");

  struct AnswersAgainWhileCopied : ZrAuthInfoImpl {
    ZrManualAuthHandlerImpl* handler = nullptr;
    ZrAuthInfoImpl* again = nullptr;
    void setUserName(const wchar_t* name) override {
      ZrAuthInfoImpl::setUserName(name);
      if (again != nullptr) handler->setCredentials(std::exchange(again, nullptr));
    }
  } asked;
  asked.handler = &handler;
  asked.again = &second;

  handler.setCredentials(&first);
  EXPECT_TRUE(handler.authRequested(&asked));
  EXPECT_EQ(asked.again, nullptr);
  EXPECT_STREQ(asked.getUserName(), L"alice");
  EXPECT_STREQ(asked.getPassword(), L"alice-password");
  EXPECT_EQ(hashIn(asked), "d1");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"setCredentials() called more than once per authRequested()!"));
}

// The client cancels the requests when it is deleted: the one waiting
// ends without credentials, later ones end at once, an answer given before
// survives for the request after resumeRequests, and after resume requests
// wait for answers again.
TEST(ZrManualAuthHandlerImplTest, CancelledRequestsEndWithoutCredentialsUntilResumed) {
  ZrManualAuthHandlerImpl handler;
  std::atomic<int> outcome{-1};
  ZrAuthInfoImpl asked;
  std::thread login([&] { outcome = handler.authRequested(&asked) ? 1 : 0; });
  handler.cancelRequests();
  login.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_STREQ(asked.getUserName(), L"");
  // Refused at once while cancelled.
  ZrAuthInfoImpl later;
  EXPECT_FALSE(handler.authRequested(&later));

  // An answer that comes while cancelled waits for the next request.
  ZrAuthInfoImpl answer = credentials(L"dave", L"pw3", "d3");
  zrtest::LogCapture log(zrGetLogger(L"sdk.client"), ZR_LOG_DEBUG3);
  handler.setCredentials(&answer);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(handler.authRequested(&later));
  handler.resumeRequests();
  EXPECT_TRUE(handler.authRequested(&later));
  EXPECT_STREQ(later.getUserName(), L"dave");

  // Resumed without an answer: a request waits again until it comes.
  handler.cancelRequests();
  handler.resumeRequests();
  std::atomic<bool> answered{false};
  ZrAuthInfoImpl next;
  std::thread again([&] {
    EXPECT_TRUE(handler.authRequested(&next));
    answered = true;
  });
  EXPECT_FALSE(answered.load());
  handler.setCredentials(&answer);
  again.join();
  EXPECT_STREQ(next.getUserName(), L"dave");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zrmanualauthhandlerimpl_test
