// The proxy authentication handlers: the factory's choice of scheme, the
// Basic value and its refusal, and the NTLM handler's states, including the
// switch to the desktop's identity, which this platform does not offer.

#include "proxy/zrhttpproxyauthhandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proxy/zrbase64.h"
#include "proxy/zrhttpproxyntlmauthhandler.h"
#include "proxy/zrntlmmessagecodec.h"

namespace zrhttpproxyauthhandler_test {
namespace {

// A challenge message with the given number of bytes.
std::string type2Challenge(size_t bytes) {
  std::vector<uint8_t> message(bytes, 0);
  const char signature[] = "NTLMSSP";
  std::copy(signature, signature + 8, message.begin());
  message[8] = 2;
  return "NTLM " + ZrBase64::encode(message);
}

struct Setting {
  bool value = false;
  std::vector<bool> writes;
  ZrUseWindowsCredentials hooks() {
    return {[this] { return value; },
            [this](bool v) {
              value = v;
              writes.push_back(v);
            }};
  }
};

TEST(ZrHTTPProxyAuthHandlerTest, FactoryPrefersNtlmAndMatchesWholeSchemeNames) {
  Setting setting;
  const struct {
    std::vector<std::string> challenges;
    const char* expected;  // "ntlm", "basic" or nullptr
  } cases[] = {
      {{"Basic realm=\"x\"", "NTLM"}, "ntlm"},
      {{"NTLM", "Basic realm=\"x\""}, "ntlm"},
      {{"ntlm"}, "ntlm"},
      {{"NTLMv2 abc"}, nullptr},
      {{"Basic"}, "basic"},
      {{"BASIC realm=\"x\""}, "basic"},
      {{"Digest realm=\"x\""}, nullptr},
      {{""}, nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ZrHTTPProxyAuthHandler> handler =
        ZrHTTPProxyAuthHandler::chooseAuthHandler(c.challenges, setting.hooks());
    const char* got = handler == nullptr ? nullptr : handler->isNtlm() ? "ntlm" : "basic";
    EXPECT_STREQ(got, c.expected) << c.challenges.front();
  }
  // The bare Basic scheme is chosen but not accepted: it names no realm.
  std::unique_ptr<ZrHTTPProxyAuthHandler> basic = ZrHTTPProxyAuthHandler::chooseAuthHandler({"Basic"}, {});
  EXPECT_FALSE(basic->canHandle("Basic"));
  EXPECT_TRUE(basic->canHandle("basic realm=\"x\""));
}

TEST(ZrHTTPProxyAuthHandlerTest, BasicAnswersOnceThenReportsRefusal) {
  std::unique_ptr<ZrHTTPProxyAuthHandler> handler = ZrHTTPProxyAuthHandler::chooseAuthHandler({"Basic realm=x"}, {});
  handler->setCredentials({L"Aladdin", L"open sesame", L""});
  std::string value;
  ASSERT_TRUE(handler->processChallenge("Basic realm=x", value));
  EXPECT_EQ(value, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_FALSE(handler->hasFailed());
  EXPECT_FALSE(handler->processChallenge("Basic realm=x", value));
  EXPECT_TRUE(handler->hasFailed());

  // Characters up to U+00FF travel as ISO-8859-1 bytes.
  std::unique_ptr<ZrHTTPProxyAuthHandler> latin = ZrHTTPProxyAuthHandler::chooseAuthHandler({"Basic realm=x"}, {});
  latin->setCredentials({L"j\u00f6rg", L"p", L""});
  ASSERT_TRUE(latin->processChallenge("Basic realm=x", value));
  EXPECT_EQ(value, "Basic " + ZrBase64::encode(std::vector<uint8_t>{'j', 0xf6, 'r', 'g', ':', 'p'}));

  // Without credentials nothing is sent and the failure is the credentials'.
  std::unique_ptr<ZrHTTPProxyAuthHandler> none = ZrHTTPProxyAuthHandler::chooseAuthHandler({"Basic realm=x"}, {});
  EXPECT_FALSE(none->processChallenge("Basic realm=x", value));
  EXPECT_TRUE(none->hasFailed());
}

TEST(ZrHTTPProxyAuthHandlerTest, NtlmNegotiatesThenAuthenticates) {
  Setting setting;
  ZrHTTPProxyNTLMAuthHandler handler(setting.hooks());
  handler.setCredentials({L"user", L"a password longer than fourteen", L"DOM"});
  std::string value;
  ASSERT_TRUE(handler.processChallenge("NTLM", value));
  EXPECT_EQ(value, "NTLM " + ZrBase64::encode(ZrNtlmMessageCodec::negotiate()));
  EXPECT_EQ(handler.ntlmState(), ZrHTTPProxyNTLMAuthHandler::kNegotiateSent);

  // A short or malformed challenge message is no credential failure.
  int refused = 0;
  for (const std::string& bad : {type2Challenge(39), std::string("NTLM    "), std::string("NTLM ***")}) {
    if (!handler.processChallenge(bad, value)) ++refused;
    EXPECT_FALSE(handler.hasFailed()) << bad;
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(handler.ntlmState(), ZrHTTPProxyNTLMAuthHandler::kNegotiateSent);

  ASSERT_TRUE(handler.processChallenge(type2Challenge(40), value));
  EXPECT_EQ(handler.ntlmState(), ZrHTTPProxyNTLMAuthHandler::kAuthenticateSent);
  std::vector<uint8_t> message;
  ASSERT_TRUE(value.starts_with("NTLM "));
  ASSERT_TRUE(ZrBase64::decode(value.substr(5), message));
  ASSERT_GE(message.size(), ZrNtlmMessageCodec::kAuthenticateHeaderBytes);
  EXPECT_EQ(message[8], 3);
  EXPECT_EQ(message[12], ZrNtlmMessageCodec::kLmv2Bytes);
  EXPECT_TRUE(setting.writes.empty());
}

TEST(ZrHTTPProxyAuthHandlerTest, RefusedApplicationCredentialsFailWithoutTheDesktopIdentity) {
  Setting setting;
  ZrHTTPProxyNTLMAuthHandler handler(setting.hooks());
  handler.setCredentials({L"user", L"wrong", L"DOM"});
  std::string value;
  ASSERT_TRUE(handler.processChallenge("NTLM", value));
  ASSERT_TRUE(handler.processChallenge(type2Challenge(40), value));
  // The proxy answers the authenticate message with the bare scheme again.
  EXPECT_FALSE(handler.processChallenge("NTLM", value));
  EXPECT_TRUE(handler.hasFailed());
  // The switch is recorded, and undone because the desktop identity is not
  // available: the next exchange uses the application credentials again.
  EXPECT_EQ(setting.writes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(setting.value);
}

TEST(ZrHTTPProxyAuthHandlerTest, MissingUserOrSettingMeansTheDesktopIdentityAndFails) {
  for (int variant = 0; variant < 3; ++variant) {
    Setting setting;
    setting.value = variant == 2;
    ZrHTTPProxyNTLMAuthHandler handler(setting.hooks());
    if (variant == 0) handler.setCredentials({L"", L"password", L"DOM"});
    if (variant == 2) handler.setCredentials({L"user", L"password", L"DOM"});
    std::string value;
    EXPECT_FALSE(handler.processChallenge("NTLM", value)) << variant;
    EXPECT_TRUE(handler.hasFailed()) << variant;
    EXPECT_TRUE(value.empty()) << variant;
    EXPECT_FALSE(setting.value) << variant;
  }
}

}  // namespace
}  // namespace zrhttpproxyauthhandler_test
