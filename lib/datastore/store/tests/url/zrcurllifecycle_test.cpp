/*
 * Feeds small XML configurations to ZrCURLLifecycle and reads the resulting settings back through
 * its getters. The object comes from instance() and is shared by the tests, so a setting lasts
 * from one configure() call to the next until TearDown puts the default back. The tests depend on
 * this: an attribute that is left out must keep the value set before it, and a refused element
 * must leave the earlier values as they were.
 */
#include "url/zrcurllifecycle.h"

#include <gtest/gtest.h>

#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "exception/zrexception.h"

namespace zrcurllifecycle_test {
namespace {

class CurlLifecycleTest : public ::testing::Test {
 protected:
  // Runs after each test, also after a failed assertion. A test that changes a further setting
  // must have it reset here, or the change carries over to the tests after it.
  void TearDown() override {
    m_lifecycle->setReadTimeout(ZrCURLLifecycle::kDefaultReadTimeout);
    m_lifecycle->setWriteTimeout(ZrCURLLifecycle::kDefaultWriteTimeout);
    m_lifecycle->setLowSpeedLimit(ZrCURLLifecycle::kDefaultLowSpeedLimit);
    m_lifecycle->setLowSpeedTime(ZrCURLLifecycle::kDefaultLowSpeedTime);
    m_lifecycle->setCaFile("");
    m_lifecycle->setPlainHttp(ZrPlainHttp::kRefused);
  }
  void configure(const std::wstring& xml) {
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(xml);
    // In a helper an ASSERT leaves only the helper: the test is marked as failed and goes on with
    // the settings it had.
    ASSERT_NE(parser.getDocument(), nullptr);
    m_lifecycle->configure(root);
  }
  ZrCURLLifecycle* m_lifecycle = ZrCURLLifecycle::instance();
};

TEST_F(CurlLifecycleTest, TimeoutsComeFromTheElementAndAbsentOnesStay) {
  configure(L"<config/>");
  EXPECT_EQ(m_lifecycle->getReadTimeout(), 30);
  EXPECT_EQ(m_lifecycle->getWriteTimeout(), 5);
  configure(L"<config><http_url_device read_timeout='90' write_timeout='12'/></config>");
  EXPECT_EQ(m_lifecycle->getReadTimeout(), 90);
  EXPECT_EQ(m_lifecycle->getWriteTimeout(), 12);
  // The absent read_timeout keeps the 90 set before; it does not fall back to the default of 30.
  configure(L"<config><http_url_device write_timeout='7'/></config>");
  EXPECT_EQ(m_lifecycle->getReadTimeout(), 90);
  EXPECT_EQ(m_lifecycle->getWriteTimeout(), 7);
}

TEST_F(CurlLifecycleTest, TimeoutsOutsideTheirRangeAreRefusedAndChangeNothing) {
  // In the last case read_timeout='40' is valid by itself and is still not taken over, because
  // write_timeout is out of range: the element is applied as a whole or not at all.
  for (const std::wstring attributes :
       {L"read_timeout='0'", L"read_timeout='-3'", L"read_timeout='40' write_timeout='65536'"}) {
    EXPECT_THROW(configure(L"<config><http_url_device " + attributes + L"/></config>"), ZrException);
    EXPECT_EQ(m_lifecycle->getReadTimeout(), 30);
    EXPECT_EQ(m_lifecycle->getWriteTimeout(), 5);
  }
}

TEST_F(CurlLifecycleTest, TheMinimumSpeedComesFromTheElement) {
  configure(L"<config/>");
  EXPECT_EQ(m_lifecycle->getLowSpeedLimit(), 1024u);
  EXPECT_EQ(m_lifecycle->getLowSpeedTime(), 60);
  configure(L"<config><http_url_device low_speed_limit='4096' low_speed_time='20'/></config>");
  EXPECT_EQ(m_lifecycle->getLowSpeedLimit(), 4096u);
  EXPECT_EQ(m_lifecycle->getLowSpeedTime(), 20);
  // Zero is a valid limit but not a valid time, as the refused low_speed_time='0' below shows.
  configure(L"<config><http_url_device low_speed_limit='0'/></config>");  // no minimum
  EXPECT_EQ(m_lifecycle->getLowSpeedLimit(), 0u);
  EXPECT_EQ(m_lifecycle->getLowSpeedTime(), 20);

  for (const std::wstring attributes :
       {L"low_speed_limit='-1'", L"low_speed_time='0'", L"low_speed_limit='10' low_speed_time='65536'",
        L"read_timeout='9' low_speed_time='x'"}) {
    EXPECT_THROW(configure(L"<config><http_url_device " + attributes + L"/></config>"), ZrException);
    // The values to keep are 0 and 20 from the last accepted element, not the defaults; the read
    // timeout was never set here and stays at 30.
    EXPECT_EQ(m_lifecycle->getLowSpeedLimit(), 0u);
    EXPECT_EQ(m_lifecycle->getLowSpeedTime(), 20);
    EXPECT_EQ(m_lifecycle->getReadTimeout(), 30);
  }
}

TEST_F(CurlLifecycleTest, TrustAndPlainHttpComeFromTheElementAndPlainHttpIsOff) {
  configure(L"<config/>");
  EXPECT_EQ(m_lifecycle->getPlainHttp(), ZrPlainHttp::kRefused);
  EXPECT_EQ(m_lifecycle->getCaFile(), "");
  configure(L"<config><http_url_device ca_file='/etc/nimbulark/ca.pem' plain_http='true'/></config>");
  EXPECT_EQ(m_lifecycle->getPlainHttp(), ZrPlainHttp::kAllowed);
  EXPECT_EQ(m_lifecycle->getCaFile(), "/etc/nimbulark/ca.pem");
  // An element without these attributes changes neither of them; turning plain HTTP off again
  // takes an explicit 'false'.
  configure(L"<config><http_url_device read_timeout='40'/></config>");
  EXPECT_EQ(m_lifecycle->getPlainHttp(), ZrPlainHttp::kAllowed);
  EXPECT_EQ(m_lifecycle->getCaFile(), "/etc/nimbulark/ca.pem");
  configure(L"<config><http_url_device plain_http='false'/></config>");
  EXPECT_EQ(m_lifecycle->getPlainHttp(), ZrPlainHttp::kRefused);
}

}  // namespace
}  // namespace zrcurllifecycle_test
