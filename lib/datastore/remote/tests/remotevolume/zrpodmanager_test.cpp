// The pod manager: its table from the configuration, the default pod, the
// address a connection to a pod dials, and the refusal of bad elements.

#include "remotevolume/zrpodmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "log/zrlog.h"
#include "net/zrserveraddress.h"
#include "remotevolume/zrpodinfo.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrpodmanager_test {
namespace {

// A pod element with both proxies.
std::wstring podXml(const std::wstring& name, const std::wstring& privateHost, const std::wstring& privatePort) {
  // Only the private proxy varies: the public one is derived from the name, so p2 gets pub.p2:443
  // with ssl on, against a private proxy with ssl off. The port is text so that a test can pass
  // values such as 70000 or -1. The arguments go into the XML unescaped and must hold no markup
  // characters.
  return L"<pod name=\"" + name + L"\"><public_proxy host=\"pub." + name +
         L"\" port=\"443\" ssl=\"true\"/><private_proxy host=\"" + privateHost + L"\" port=\"" + privatePort +
         L"\" ssl=\"false\"/></pod>";
}

// Each test gets a new fixture, so its manager starts unconfigured. Within one test, repeated
// calls of configure() work on the same manager, and pods from earlier calls stay in its table.
class ZrPodManagerTest : public ::testing::Test {
 protected:
  // Configures the manager with a root holding the given text.
  void configure(const std::wstring& inner) {
    ZrConfigElement* root = m_parser.parseString(L"<config>" + inner + L"</config>");
    // A fatal assertion leaves only this helper, not the test that called it. Malformed XML
    // therefore shows up as this failure plus those of the checks that follow.
    ASSERT_NE(m_parser.getDocument(), nullptr);
    m_manager.configure(root);
  }
  // The message of the ZrConfigElementException that configuring throws.
  std::wstring configureError(const std::wstring& inner) {
    // Only ZrConfigElementException is turned into text; an exception of another type leaves the
    // helper and fails the test.
    try {
      configure(inner);
    } catch (const ZrConfigElementException& e) {
      return e.message();
    }
    ADD_FAILURE() << "configured without an error";
    return L"";
  }
  ZrServerAddress resolve(const std::wstring& pod) {
    // Starts from a host and port that no test expects, so a lookup that returns without writing
    // its output is noticed.
    ZrServerAddress out(L"stale", 1, true);
    m_manager.getPodAddress(pod, out, m_fallback);
    return out;
  }

  ZrXmlFileParser<ZrConfigElement> m_parser;
  ZrPodManager m_manager{false};
  const ZrServerAddress m_fallback{L"own.example", 4464, true};
};

TEST_F(ZrPodManagerTest, WithoutTheElementOnlyTheDefaultPodExists) {
  // The capture has to exist before configure() runs, because the messages compared at the end are
  // logged during that call.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.pod_manager"), ZR_LOG_INFO);
  EXPECT_FALSE(m_manager.isConfigured());
  configure(L"<other/>");
  EXPECT_TRUE(m_manager.isConfigured());
  EXPECT_FALSE(m_manager.isEnabled());
  EXPECT_EQ(m_manager.getLocalPodName(), L"default_pod");
  EXPECT_EQ(m_manager.getPodCount(), 1u);
  const ZrPodInfo* pod = m_manager.findPod(L"default_pod");
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->getPrivateProxy().getHostPort(), L"default_private_host:0");
  EXPECT_EQ(pod->getPublicProxy().getHostPort(), L"default_public_host:0");
  EXPECT_FALSE(pod->getPrivateProxy().isSsl());
  EXPECT_FALSE(pod->getPublicProxy().isSsl());
  EXPECT_EQ(m_manager.findPod(L"p1"), nullptr);

  // With routing off, the name is not looked up: p1, which findPod() has just failed to find, and
  // the empty name get the fallback instead of an exception.
  for (const wchar_t* name : {L"default_pod", L"p1", L""}) {
    const ZrServerAddress address = resolve(name);
    EXPECT_EQ(address.getHostPort(), L"own.example:4464");
    // The default pod's own proxies have ssl off, so a true here shows that the address came from
    // the fallback.
    EXPECT_TRUE(address.isSsl());
  }
  // The whole list is compared, so order counts: the local pod's name, then the pod added, then
  // the total. The lookups above must add no message at this level.
  const std::vector<std::wstring> expected = {
      L"local_pod is default_pod",
      L"Added pod:<default_pod: public_proxy(default_public_host:0) private_proxy(default_private_host:0>",
      L"1 pods configured.",
  };
  EXPECT_EQ(capture.messages(), expected);
}

TEST_F(ZrPodManagerTest, RoutingSendsOtherPodsToTheirPrivateProxy) {
  configure(L"<pod_manager local_pod=\"p1\" enable=\"true\">" + podXml(L"p1", L"priv.p1", L"4001") +
            podXml(L"p2", L"priv.p2", L"4002") + L"</pod_manager>");
  EXPECT_TRUE(m_manager.isEnabled());
  EXPECT_EQ(m_manager.getLocalPodName(), L"p1");
  EXPECT_EQ(m_manager.getPodCount(), 2u);

  EXPECT_EQ(resolve(L"p1").getHostPort(), L"own.example:4464");  // the local pod keeps its address
  const ZrServerAddress p2 = resolve(L"p2");
  EXPECT_EQ(p2.getHost(), L"priv.p2");
  EXPECT_EQ(p2.getPort(), 4002);
  // The fallback has ssl on; a false here proves that the flag is taken from the private proxy
  // along with host and port.
  EXPECT_FALSE(p2.isSsl());
  const ZrPodInfo* pod = m_manager.findPod(L"p2");
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->getPublicProxy().getHostPort(), L"pub.p2:443");
  EXPECT_TRUE(pod->getPublicProxy().isSsl());

  // Opened after the successful configuration and lookups, so the single message expected below
  // belongs to the failed lookup of p3.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.pod_manager"), ZR_LOG_ERROR);
  ZrServerAddress out = m_fallback;
  try {
    m_manager.getPodAddress(L"p3", out, m_fallback);
    ADD_FAILURE() << "p3 resolved";
  } catch (const ZrConfigElementException& e) {
    EXPECT_EQ(e.message(), L"Connection error. No pod matching name: p3");
  }
  ASSERT_EQ(capture.messages().size(), 1u);
  // Only the end of the logged text is compared, which leaves open what precedes the message.
  EXPECT_TRUE(capture.messages()[0].ends_with(L"Connection error. No pod matching name: p3"))
      << zr::toNarrow(capture.messages()[0]);

  // Routing off: every name keeps the fallback, unknown ones too.
  configure(L"<pod_manager local_pod=\"p1\">" + podXml(L"p4", L"priv.p4", L"1") + L"</pod_manager>");
  // The element has no enable attribute this time, which counts as off and overrides the earlier
  // true.
  EXPECT_FALSE(m_manager.isEnabled());
  // Pods add up over configurations: p1 and p2 from the first, p4 from the second, although the
  // second does not list the first two.
  EXPECT_EQ(m_manager.getPodCount(), 3u);
  for (const wchar_t* name : {L"p2", L"p3", L"p4"}) EXPECT_EQ(resolve(name).getHostPort(), L"own.example:4464");
}

TEST_F(ZrPodManagerTest, ALaterConfigurationWithoutTheElementKeepsRoutingAndAddsTheDefault) {
  // The local pod need not be listed: p1 is named here, but the table holds p2 alone.
  configure(L"<pod_manager local_pod=\"p1\" enable=\"true\">" + podXml(L"p2", L"priv.p2", L"4002") + L"</pod_manager>");
  configure(L"");
  EXPECT_TRUE(m_manager.isEnabled());
  EXPECT_EQ(m_manager.getLocalPodName(), L"default_pod");
  // p2 from the first configuration plus default_pod from the second.
  EXPECT_EQ(m_manager.getPodCount(), 2u);
  EXPECT_EQ(resolve(L"p2").getHostPort(), L"priv.p2:4002");
  // Routing is still on, but default_pod is now the local pod, so it gets the fallback and not its
  // placeholder private proxy.
  EXPECT_EQ(resolve(L"default_pod").getHostPort(), L"own.example:4464");
  // Loading a configuration again finds its pods already there.
  configure(L"");
  EXPECT_EQ(m_manager.getPodCount(), 2u);
  // Repeating p2 with the same proxies is accepted and adds nothing, unlike a p2 with different
  // proxies, which would be a duplicate. The local pod's name follows the latest configuration.
  configure(L"<pod_manager local_pod=\"p1\" enable=\"true\">" + podXml(L"p2", L"priv.p2", L"4002") + L"</pod_manager>");
  EXPECT_EQ(m_manager.getPodCount(), 2u);
  EXPECT_EQ(m_manager.getLocalPodName(), L"p1");
}

TEST_F(ZrPodManagerTest, ADuplicateNameKeepsTheFirstPod) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.pod_manager"), ZR_LOG_ERROR);
  // The second p1 ends the reading, so p2 behind it never reaches the table, while the first p1
  // stays although the call throws.
  EXPECT_EQ(configureError(L"<pod_manager local_pod=\"p1\" enable=\"true\">" + podXml(L"p1", L"first", L"1") +
                           podXml(L"p1", L"second", L"2") + podXml(L"p2", L"later", L"3") + L"</pod_manager>"),
            L"duplicate pod name: p1");
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].ends_with(L"duplicate pod name: p1")) << zr::toNarrow(capture.messages()[0]);
  EXPECT_EQ(m_manager.getPodCount(), 1u);
  const ZrPodInfo* pod = m_manager.findPod(L"p1");
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->getPrivateProxy().getHost(), L"first");
  EXPECT_EQ(m_manager.findPod(L"p2"), nullptr);
  EXPECT_FALSE(m_manager.isConfigured());

  // Another pod under a name in the table is a duplicate too; the table keeps the first.
  EXPECT_EQ(configureError(L"<pod_manager local_pod=\"p1\">" + podXml(L"p1", L"third", L"1") + L"</pod_manager>"),
            L"duplicate pod name: p1");
  EXPECT_EQ(m_manager.findPod(L"p1")->getPrivateProxy().getHost(), L"first");
}

TEST_F(ZrPodManagerTest, PortsAreCutToTheirLow16Bits) {
  // 70000 - 65536 = 4464, and -1 keeps its low 16 bits as 65535; 65535 itself is the largest value
  // that passes unchanged.
  configure(L"<pod_manager local_pod=\"p1\" enable=\"true\">" + podXml(L"p2", L"h", L"70000") +
            podXml(L"p3", L"h", L"-1") + podXml(L"p4", L"h", L"65535") + L"</pod_manager>");
  EXPECT_EQ(resolve(L"p2").getPort(), 4464);
  // The fallback's port is 4464 too, so the port alone could not tell p2's proxy from the
  // fallback; the host h does.
  EXPECT_EQ(resolve(L"p2").getHostPort(), L"h:4464");
  EXPECT_EQ(resolve(L"p3").getPort(), 65535);
  EXPECT_EQ(resolve(L"p4").getPort(), 65535);
}

TEST_F(ZrPodManagerTest, BadElementsAreRefusedAndEarlierPodsStay) {
  const std::wstring good = podXml(L"ok", L"priv.ok", L"1");
  // A complete public proxy, so that in the cases using it the private proxy is the one thing
  // wrong.
  const std::wstring proxy = L"<public_proxy host=\"h\" port=\"1\" ssl=\"true\"/>";
  struct Case {
    const char* name;
    std::wstring element;
  };
  const Case cases[] = {
      {"no local_pod", L"<pod_manager>" + good + L"</pod_manager>"},
      {"no pod", L"<pod_manager local_pod=\"ok\"/>"},
      {"pod without name", L"<pod_manager local_pod=\"ok\">" + good +
                               L"<pod><public_proxy host=\"h\" port=\"1\" ssl=\"true\"/>"
                               L"<private_proxy host=\"h\" port=\"1\" ssl=\"true\"/></pod></pod_manager>"},
      {"no public_proxy", L"<pod_manager local_pod=\"ok\">" + good +
                              L"<pod name=\"x\"><private_proxy host=\"h\" port=\"1\" ssl=\"true\"/></pod>"
                              L"</pod_manager>"},
      {"no private_proxy",
       L"<pod_manager local_pod=\"ok\">" + good + L"<pod name=\"x\">" + proxy + L"</pod></pod_manager>"},
      {"no host", L"<pod_manager local_pod=\"ok\">" + good + L"<pod name=\"x\">" + proxy +
                      L"<private_proxy port=\"1\" ssl=\"true\"/></pod></pod_manager>"},
      {"no port", L"<pod_manager local_pod=\"ok\">" + good + L"<pod name=\"x\">" + proxy +
                      L"<private_proxy host=\"h\" ssl=\"true\"/></pod></pod_manager>"},
      {"no ssl", L"<pod_manager local_pod=\"ok\">" + good + L"<pod name=\"x\">" + proxy +
                     L"<private_proxy host=\"h\" port=\"1\"/></pod></pod_manager>"},
      {"port not a number", L"<pod_manager local_pod=\"ok\">" + good + L"<pod name=\"x\">" + proxy +
                                L"<private_proxy host=\"h\" port=\"44x\" ssl=\"true\"/></pod></pod_manager>"},
      {"ssl not a boolean", L"<pod_manager local_pod=\"ok\">" + good + L"<pod name=\"x\">" + proxy +
                                L"<private_proxy host=\"h\" port=\"1\" ssl=\"yes\"/></pod></pod_manager>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, since the good pod added by one case would otherwise still be
    // counted in the next.
    ZrPodManager manager(false);
    ZrConfigElement* root = m_parser.parseString(L"<config>" + c.element + L"</config>");
    ASSERT_NE(m_parser.getDocument(), nullptr);
    EXPECT_THROW(manager.configure(root), ZrConfigElementException);
    EXPECT_FALSE(manager.isConfigured());
    // The good pod before the bad one is in; nothing else is.
    const bool goodFirst = std::string(c.name) != "no local_pod" && std::string(c.name) != "no pod";
    // The first case does contain the good pod, yet the count is 0: a missing local_pod is refused
    // before any pod is added.
    EXPECT_EQ(manager.getPodCount(), goodFirst ? 1u : 0u);
    EXPECT_EQ(manager.findPod(L"ok") != nullptr, goodFirst);
    EXPECT_EQ(manager.findPod(L"x"), nullptr);
  }
}

TEST(ZrPodTest, TextFormNamesBothProxies) {
  // The constructor takes the private proxy first and the public one second, while the text form
  // prints them the other way round.
  const ZrPodInfo pod(L"p1", ZrServerAddress(L"10.0.0.1", 4464, false), ZrServerAddress(L"pub.example", 443, true));
  EXPECT_EQ(pod.toString(), L"<p1: public_proxy(pub.example:443) private_proxy(10.0.0.1:4464>");
  const ZrPodInfo copy = pod;
  EXPECT_EQ(copy.toString(), pod.toString());
  EXPECT_EQ(ZrPodInfo::makeDefault().toString(),
            L"<default_pod: public_proxy(default_public_host:0) private_proxy(default_private_host:0>");
}

}  // namespace
}  // namespace zrpodmanager_test
