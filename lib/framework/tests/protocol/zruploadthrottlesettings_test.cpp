/*
 * Checks how upload throttle settings take a utilization percentage from XML configuration and
 * from setters, and how they pass changes on to registered listeners. A counting listener reads
 * the settings back from inside its callback, so a test can compare both the number of
 * notifications and the values visible at that moment. Registration itself triggers a callback, so
 * the counters are reset before the steps whose notifications are counted from zero. The last test
 * puts real bandwidth throttles in the listener's place and follows the listener count from their
 * construction to their destruction.
 */
#include "protocol/zruploadthrottlesettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrxmlfileparser.h"
#include "protocol/zrbandwidththrottle.h"
#include "protocol/zrconnectionthrottleconfiglistener.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

namespace zruploadthrottlesettings_test {
namespace {

// Settings and throttles live on the heap here, as they do in the client:
// their locks have trivial destructors, so the thread sanitizer would take a
// new lock on a reused stack address for the old one and report lock orders
// of unrelated objects.

// Counts the notifications and keeps what the settings said at the last one.
class CountingListener : public ZrConnectionThrottleConfigListener {
 public:
  explicit CountingListener(ZrUploadThrottleSettings& settings) : m_settings(settings) {}
  // Calls back into the settings during the notification, so the new values must already be in
  // place when listeners are told, and values() must be callable from within a callback.
  void throttleConfigChanged() override {
    ++m_calls;
    m_seen = m_settings.values();
  }

  ZrUploadThrottleSettings& m_settings;
  int m_calls = 0;
  ZrUploadThrottleSettings::Values m_seen;
};

ZR_THREADED_SUITE(ZrUploadThrottleSettingsTest);

TEST(ZrUploadThrottleSettingsTest, ConfigurationTakesUtilizationsFrom1To99AndRefusesTheRest) {
  // kRefused and kElementError are told apart by the exception type; kUnchanged means that neither
  // an exception nor a notification came.
  enum class Outcome { kTaken, kUnchanged, kRefused, kElementError };
  struct Case {
    const wchar_t* xml;  // the connection manager's element
    Outcome outcome;
    uint32_t utilization;  // when taken
  };
  // A missing or empty utilization falls back to 75, while a missing upload_throttle element
  // changes nothing. '-20' is a number out of range and is refused; 'fast' and '50%' are not
  // numbers and fail earlier, as element errors.
  const Case cases[] = {
      {L"<connection_manager><upload_throttle utilization='1'/></connection_manager>", Outcome::kTaken, 1},
      {L"<connection_manager><upload_throttle utilization='99'/></connection_manager>", Outcome::kTaken, 99},
      {L"<connection_manager><upload_throttle utilization='40'/></connection_manager>", Outcome::kTaken, 40},
      {L"<connection_manager><upload_throttle/></connection_manager>", Outcome::kTaken, 75},
      {L"<connection_manager><upload_throttle utilization=''/></connection_manager>", Outcome::kTaken, 75},
      {L"<connection_manager><proxy port='0'/></connection_manager>", Outcome::kUnchanged, 0},
      {L"<connection_manager><upload_throttle utilization='0'/></connection_manager>", Outcome::kRefused, 0},
      {L"<connection_manager><upload_throttle utilization='100'/></connection_manager>", Outcome::kRefused, 0},
      {L"<connection_manager><upload_throttle utilization='-20'/></connection_manager>", Outcome::kRefused, 0},
      {L"<connection_manager><upload_throttle utilization='2147483647'/></connection_manager>", Outcome::kRefused, 0},
      {L"<connection_manager><upload_throttle utilization='fast'/></connection_manager>", Outcome::kElementError, 0},
      {L"<connection_manager><upload_throttle utilization='50%'/></connection_manager>", Outcome::kElementError, 0},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.xml));
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(c.xml);
    ASSERT_NE(parser.getDocument(), nullptr);
    // Settings as a client left them: throttling off at 30 %.
    auto owned = std::make_unique<ZrUploadThrottleSettings>();
    ZrUploadThrottleSettings& settings = *owned;
    // The order matters: setting a percentage also switches throttling on, so it has to be
    // switched off afterwards to start from "off at 30".
    ASSERT_TRUE(settings.setUploadThrottle(30));
    settings.setUploadThrottleEnabled(false);
    CountingListener listener(settings);
    settings.addThrottleListener(&listener);
    // Registering already caused one call; from zero, a count of 1 below can only come from the
    // configuration.
    listener.m_calls = 0;

    Outcome got = Outcome::kTaken;
    try {
      settings.configureUploadThrottle(root);
    } catch (const ZrInvalidConfigException& e) {
      got = Outcome::kRefused;
      EXPECT_EQ(e.message(), L"invalid upload throttle speed rate (for context 'default')");
    } catch (const ZrConfigElementException& e) {
      got = Outcome::kElementError;
      EXPECT_NE(e.message().find(L"Invalid utilization value"), std::wstring::npos) << zr::toNarrow(e.message());
    }
    const ZrUploadThrottleSettings::Values values = settings.values();
    if (got == Outcome::kTaken && listener.m_calls == 0) got = Outcome::kUnchanged;
    EXPECT_EQ(got, c.outcome);
    if (got == Outcome::kTaken) {
      ++taken;
      EXPECT_TRUE(values.enabled);
      EXPECT_EQ(values.utilizationPercent, c.utilization);
      // The switch from off to on and the new percentage arrive as a single notification, not one
      // for each value.
      EXPECT_EQ(listener.m_calls, 1);
      EXPECT_TRUE(listener.m_seen.enabled);
      EXPECT_EQ(listener.m_seen.utilizationPercent, c.utilization);
    } else {
      if (got == Outcome::kRefused) ++refused;
      // A refused element must leave no partial change: still off, still 30.
      EXPECT_FALSE(values.enabled);
      EXPECT_EQ(values.utilizationPercent, 30u);
      EXPECT_EQ(listener.m_calls, 0);
    }
    // The listener is a local declared after the settings and dies before them, so it has to be
    // unregistered first.
    settings.removeThrottleListener(&listener);
  }
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(refused, 4);
}

TEST(ZrUploadThrottleSettingsTest, SettersTellEveryRegisteredListenerAndRefusalsTellNobody) {
  auto owned = std::make_unique<ZrUploadThrottleSettings>();
  ZrUploadThrottleSettings& settings = *owned;
  CountingListener a(settings);
  CountingListener b(settings);
  settings.addThrottleListener(&a);
  EXPECT_EQ(a.m_calls, 1) << "told the settings as it registers";
  EXPECT_FALSE(a.m_seen.enabled);
  settings.addThrottleListener(&b);
  // Registering the same listener twice counts once: the total stays at 2, and b is later told
  // once per change.
  settings.addThrottleListener(&b);
  EXPECT_EQ(settings.throttleListenerCount(), 2u);
  a.m_calls = b.m_calls = 0;

  int refused = 0;
  for (int32_t bad : {0, 100, -1, 1000}) {
    if (!settings.setUploadThrottle(bad)) ++refused;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(a.m_calls + b.m_calls, 0);

  EXPECT_TRUE(settings.setUploadThrottle(60));
  EXPECT_EQ(a.m_calls, 1);
  EXPECT_EQ(b.m_calls, 1);
  EXPECT_TRUE(b.m_seen.enabled);
  EXPECT_EQ(b.m_seen.utilizationPercent, 60u);

  settings.setUploadThrottleEnabled(false);
  settings.setUploadThrottleEnabled(false);
  // Repeating the same value still notifies: one call for the 60 and two for the switch-offs make
  // 3.
  EXPECT_EQ(b.m_calls, 3);
  EXPECT_FALSE(b.m_seen.enabled);
  EXPECT_EQ(b.m_seen.utilizationPercent, 60u);

  settings.removeThrottleListener(&a);
  settings.setUploadThrottleEnabled(true);
  // a was removed before the last change and stays at 3, while b goes on to 4.
  EXPECT_EQ(a.m_calls, 3);
  EXPECT_EQ(b.m_calls, 4);
  settings.removeThrottleListener(&b);
  EXPECT_EQ(settings.throttleListenerCount(), 0u);
}

TEST(ZrUploadThrottleSettingsTest, AThrottleListensForItsWholeLife) {
  auto owned = std::make_unique<ZrUploadThrottleSettings>();
  ZrUploadThrottleSettings& settings = *owned;
  ASSERT_TRUE(settings.setUploadThrottle(50));
  auto first = std::make_unique<ZrBandwidthThrottle>(settings);
  auto second = std::make_unique<ZrBandwidthThrottle>(settings);
  // Constructing a throttle registers it and destroying it unregisters it, so the settings must
  // outlive their throttles.
  EXPECT_EQ(settings.throttleListenerCount(), 2u);
  EXPECT_TRUE(first->isEnabled());
  settings.setUploadThrottleEnabled(false);
  EXPECT_FALSE(first->isEnabled());
  EXPECT_FALSE(second->isEnabled());
  first.reset();
  second.reset();
  EXPECT_EQ(settings.throttleListenerCount(), 0u);
}

}  // namespace
}  // namespace zruploadthrottlesettings_test
