// The relay server's settings: read from their elements, back to their
// defaults when the elements are absent.

#include "relayserver/zrvolumerelayserverconfig.h"

#include <gtest/gtest.h>

#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"

namespace zrvolumerelayserverconfig_test {
namespace {

// ASSERT_NE returns from this helper alone: on a null document the settings keep their earlier
// values and the calling test still runs its expectations.
void configure(const std::wstring& xml) {
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(xml);
  ASSERT_NE(parser.getDocument(), nullptr);
  ZrVolumeRelayServerConfig::instance()->configure(root);
}

TEST(ZrVolumeRelayServerConfigTest, ReadsItsElementsAndFallsBackToDefaults) {
  ZrVolumeRelayServerConfig* config = ZrVolumeRelayServerConfig::instance();
  // Values that differ from the defaults go in first, so that the loop below can tell a real reset
  // from settings that were never touched.
  configure(
      L"<config><volume_relay_server fairnessEnabled='true' delay='500'/>"
      L"<volume_manager><local_volume id='7'/></volume_manager></config>");
  EXPECT_TRUE(config->isFairnessEnabled());
  EXPECT_EQ(config->getDelay(), 500);
  EXPECT_EQ(config->getVolumeId(), 7u);
  // The id goes missing one level deeper each time: no sections, no local_volume, then no id
  // attribute. Only the first pass has 500 and 7 to undo; the later two start from defaults.
  for (const wchar_t* xml : {L"<config/>", L"<config><volume_manager/></config>",
                             L"<config><volume_manager><local_volume/></volume_manager></config>"}) {
    configure(xml);
    EXPECT_FALSE(config->isFairnessEnabled()) << xml;
    EXPECT_EQ(config->getDelay(), 0) << xml;
    EXPECT_EQ(config->getVolumeId(), 0u) << xml;
  }
}

}  // namespace
}  // namespace zrvolumerelayserverconfig_test
