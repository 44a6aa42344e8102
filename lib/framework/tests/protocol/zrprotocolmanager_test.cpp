// The protocol manager's and the protocol core's configuration.

#include "protocol/zrprotocolmanager.h"

#include <gtest/gtest.h>

#include <string>

#include "config/zrconfigelement.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrxmlfileparser.h"
#include "crypto/zrhash.h"
#include "protocol/zrprotocolcore.h"
#include "record/zrrecordversion.h"
#include "text/zrunicode.h"

namespace zrprotocolmanager_test {
namespace {

// Configures a fresh manager from the text; the exception's message, or empty.
std::wstring configure(ZrProtocolManager& manager, const std::wstring& xml) {
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(xml);
  EXPECT_NE(root, nullptr);
  // Only ZrInvalidConfigException becomes a return value. An exception of another type leaves this
  // helper and fails the calling test.
  try {
    manager.configure(root);
  } catch (const ZrInvalidConfigException& e) {
    return e.message();
  }
  return {};
}

// Each row gives one document and either the three settings it must yield or the exact refusal
// message. Together the rows pin the defaults and both sides of each limit: a heartbeat of 60 is
// taken and 59 refused, a redirect TTL of 24855 is taken and 24856 refused.
TEST(ZrProtocolManagerTest, ProtocolElementIsRangeChecked) {
  struct Case {
    const wchar_t* xml;
    const wchar_t* error;  // empty: taken
    int32_t heartbeat;
    int32_t hash;
    // In seconds, while the XML attribute is in days. The largest accepted value, 24855 * 86400 =
    // 2147472000, still fits an int32_t; one day more gives 2147558400, which is above 2147483647.
    // A negative number of days is expected back as -1, distinct from 0.
    int32_t redirectTtl;
  };
  const std::wstring week = std::to_wstring(7 * 86400);
  const Case cases[] = {
      {L"<c/>", L"", 300, ZrHash::kMd5, 7 * 86400},
      {L"<c><protocol heartbeat_interval='60'/></c>", L"", 60, ZrHash::kMd5, 7 * 86400},
      {L"<c><protocol hash_algorithm='SHA1'/></c>", L"", 300, ZrHash::kSha1, 7 * 86400},
      {L"<c><protocol hash_algorithm='MD_5'/></c>", L"", 300, ZrHash::kMd5, 7 * 86400},
      {L"<c><protocol hash_algorithm='SIMPLE'/></c>", L"", 300, ZrHash::kMd5, 7 * 86400},
      {L"<c><protocol redirect_ttl='24855'/></c>", L"", 300, ZrHash::kMd5, 24855 * 86400},
      {L"<c><protocol redirect_ttl='-5'/></c>", L"", 300, ZrHash::kMd5, -1},
      {L"<c><protocol redirect_ttl='0'/></c>", L"", 300, ZrHash::kMd5, 0},
      {L"<c><protocol heartbeat_interval='59'/></c>", L"bad heartbeat interval (for context 'default')", 0, 0, 0},
      {L"<c><protocol hash_algorithm='md5'/></c>", L"bad hash algorithm (for context 'default')", 0, 0, 0},
      // A digest of nothing would let any password in.
      {L"<c><protocol hash_algorithm='NONE'/></c>", L"bad hash algorithm (for context 'default')", 0, 0, 0},
      {L"<c><protocol redirect_ttl='24856'/></c>",
       L"Invalid Redirect TTL: 24856 Value must be <= 24855 days (for context 'default')", 0, 0, 0},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.xml));
    // A new manager for each row, so that a setting left out of the document shows its default and
    // not the previous row's value.
    ZrProtocolManager manager(false);
    const std::wstring error = configure(manager, c.xml);
    EXPECT_EQ(error, c.error);
    // A refused row stops here, so the zeros in its last three columns are placeholders that are
    // not compared.
    if (!error.empty()) {
      ++refused;
      continue;
    }
    ++taken;
    EXPECT_EQ(manager.getHeartbeatInterval(), c.heartbeat);
    EXPECT_EQ(manager.getHashAlgorithm(), c.hash);
    EXPECT_EQ(manager.getRedirectTtl(), c.redirectTtl);
  }
  // The totals are tied to the table: a new row needs one of them raised.
  EXPECT_EQ(taken, 8);
  EXPECT_EQ(refused, 4);
}

TEST(ZrProtocolManagerTest, AgentAndCapabilities) {
  ZrProtocolManager manager(false);
  EXPECT_EQ(manager.getAgentName(), L"(unknown agent)");
  ASSERT_EQ(configure(manager,
                      L"<c><agent name='desk' majorVersion='3' minorVersion='1' hostInfo='linux'/>"
                      L"<capabilities>"
                      L"<capability key='pellucrow.agent' name='desk' majorVersion='3' minorVersion='0'/>"
                      L"<capability key='pellucrow.agent' name='desk' majorVersion='3' minorVersion='2'/>"
                      L"<capability key='pellucrow.protocol' name='*'/>"
                      L"</capabilities></c>"),
            L"");
  EXPECT_EQ(manager.getAgentName(), L"desk");
  // Version parts the element leaves out count as zero, so 3 and 1 give 3.1.0.0.0.
  EXPECT_EQ(manager.getAgentVersion(), ZrVersion(3, 1, 0, 0, 0));
  EXPECT_EQ(manager.getAgentHostInfo(), L"linux");
  // The later entry of a name wins; the protocol key is skipped.
  const auto desk = manager.findCapability(L"pellucrow.agent|desk");
  ASSERT_TRUE(desk.has_value());
  EXPECT_EQ(desk->getVersion(), ZrVersion(3, 2, 0, 0, 0));
  EXPECT_EQ(desk->getUpdateStatus(), ZrCapability::OK);
  // The '*' in the first document stands under the protocol key, so it must not count as an agent
  // wildcard.
  EXPECT_FALSE(manager.hasAgentWildcard());
  ASSERT_EQ(configure(manager, L"<c><capabilities><capability key='pellucrow.agent' name='*'/></capabilities></c>"),
            L"");
  EXPECT_TRUE(manager.hasAgentWildcard());
}

// The version is read through a static call, so the override reaches beyond this core object.
// Giving only major='6' yields 6.0, not 6.2: the built-in minor version is not carried over.
TEST(ZrProtocolCoreTest, OverrideReplacesTheBuiltInVersion) {
  ZrProtocolCore core(false);
  EXPECT_EQ(ZrProtocolCore::getProtocolVersion(), ZrVersion(5, 2, 0, 0, 0));
  ZrXmlFileParser<ZrConfigElement> parser;
  core.configure(parser.parseString(L"<c><protocol_override major='6'/></c>"));
  EXPECT_EQ(ZrProtocolCore::getProtocolVersion(), ZrVersion(6, 0, 0, 0, 0));
  // Without this reset the overridden version would stay in place for tests that run later in the
  // same process.
  ZrRecordVersion::resetToBuiltIn();
}

}  // namespace
}  // namespace zrprotocolmanager_test
