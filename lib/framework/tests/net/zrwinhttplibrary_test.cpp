#include "net/zrwinhttplibrary.h"

#include <gtest/gtest.h>

#include <map>

namespace zrwinhttplibrary_test {
namespace {

using Env = std::map<std::string, std::string>;

ZrWinHttpLibrary libraryWith(const Env& env) {
  return ZrWinHttpLibrary([env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ZrWinHttpLibraryTest, SystemProxyComesFromTheEnvironment) {
  struct Case {
    Env env;
    bool found;
    std::wstring proxy;
  } cases[] = {
      {{{"http_proxy", "proxy.example:8080"}}, true, L"proxy.example:8080"},
      // Credentials and the path never leave the library.
      {{{"http_proxy", "http://user:s3cret@proxy.example:3128/"}}, true, L"proxy.example:3128"},
      {{{"HTTP_PROXY", "http://upper:8000"}}, true, L"upper:8000"},
      {{{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}}, true, L"lower:1"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "upper:2"}}, true, L"upper:2"},
      {{{"https_proxy", "https://secure:443"}}, true, L"secure:443"},
      {{{"http_proxy", "plain:80"}, {"https_proxy", "secure:443"}}, true, L"plain:80"},
      {{{"http_proxy", "http://[::1]:3128"}}, true, L"[::1]:3128"},
      {{{"http_proxy", "proxy.example"}}, true, L"proxy.example:1080"},
      // no_proxy for single hosts does not concern the user's proxy; "*" does.
      {{{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, true, L"p:1"},
      {{{"http_proxy", "p:1"}, {"no_proxy", "localhost, *"}}, false, L"unchanged"},
      {{{"http_proxy", "socks5://s:1080"}}, false, L"unchanged"},
      {{{"http_proxy", "http://p:99999"}}, false, L"unchanged"},
      {{{"http_proxy", "http://p:80x"}}, false, L"unchanged"},
      {{{"http_proxy", "http://user@:80"}}, false, L"unchanged"},
      {{{"http_proxy", "http://[::1"}}, false, L"unchanged"},
      {{}, false, L"unchanged"},
  };
  for (const auto& c : cases) {
    std::wstring proxy = L"unchanged";
    EXPECT_EQ(getSystemProxy(libraryWith(c.env), proxy), c.found) << c.proxy;
    EXPECT_EQ(proxy, c.proxy);
  }
}

TEST(ZrWinHttpLibraryTest, ProxyForAnAddressHonoursSchemeAndBypassList) {
  const Env env = {{"http_proxy", "http://user:pw@plain:8080"},
                   {"https_proxy", "secure:443"},
                   {"no_proxy", "localhost,.internal.example, intra.example:8443,[::1]"}};
  const ZrWinHttpLibrary library = libraryWith(env);
  struct Case {
    std::wstring url;
    std::wstring proxy;  // empty: direct
  } cases[] = {
      {L"http://www.example.com/x", L"plain:8080"},
      {L"https://www.example.com/", L"secure:443"},
      {L"ftp://www.example.com/", L""},
      {L"http://localhost:8080/", L""},
      {L"http://LOCALHOST/", L""},
      {L"http://a.internal.example/", L""},
      {L"http://internal.example/", L""},
      {L"http://notinternal.example/", L"plain:8080"},
      {L"https://intra.example/", L""},
      {L"http://[::1]:20102/", L""},
  };
  for (const auto& c : cases) {
    ZrWinHttpLibrary::ProxyInfo info;
    ASSERT_TRUE(library.lookupProxyForUrl(c.url, {}, info)) << c.url;
    EXPECT_EQ(info.proxy, c.proxy) << c.url;
    EXPECT_EQ(info.accessType,
              c.proxy.empty() ? ZrWinHttpLibrary::AccessType::kNoProxy : ZrWinHttpLibrary::AccessType::kNamedProxy)
        << c.url;
  }
}

TEST(ZrWinHttpLibraryTest, AutomaticConfigurationAnswersForAFixedPlainHttpAddress) {
  std::wstring proxy;
  EXPECT_TRUE(getProxyForUrl(libraryWith({{"http_proxy", "p:3128"}}), nullptr, proxy, true));
  EXPECT_EQ(proxy, L"p:3128");

  proxy = L"unchanged";
  EXPECT_FALSE(
      getProxyForUrl(libraryWith({{"http_proxy", "p:3128"}, {"no_proxy", "example.com"}}), nullptr, proxy, true));
  EXPECT_EQ(proxy, L"unchanged");
}

TEST(ZrWinHttpLibraryTest, SplitsHostAndPortAtTheLastColon) {
  struct Case {
    std::wstring text;
    bool split;
    std::wstring host;
    int32_t port;
  } cases[] = {
      {L"proxy.example:8080", true, L"proxy.example", 8080},
      {L"[::1]:3128", true, L"[::1]", 3128},
      {L"a:b:81", true, L"a:b", 81},
      {L"host:81x", true, L"host", 81},
      // A port that does not read leaves the output as it was.
      {L"host:abc", true, L"host", 7},
      {L"host:", true, L"host", 7},
      {L"host:99999999999", true, L"host", 7},
      {L"host", false, L"old", 7},
  };
  for (const auto& c : cases) {
    std::wstring host = L"old";
    int32_t port = 7;
    EXPECT_EQ(splitHostPort(c.text, host, port), c.split) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace zrwinhttplibrary_test
