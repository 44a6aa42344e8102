#include "config/zrconfigmanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfiglistener.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrvalidator.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "zrconfigtestutil.h"

namespace zrconfigmanager_test {
namespace {

using Journal = std::vector<std::wstring>;

// Records what it receives: "<name>:configure:<value>" where value is the
// root's child "item" attribute "v" (or "-").
class RecordingListener : public ZrConfigListener {
 public:
  RecordingListener(std::wstring name, Journal& journal, bool registered = true)
      : ZrConfigListener(name, registered), m_name(std::move(name)), m_journal(journal) {}
  void configure(ZrConfigElement* root) override { record(L"configure", root); }
  void reconfigure(ZrConfigElement* root) override { record(L"reconfigure", root); }

  std::function<void()> onConfigure;

 private:
  void record(const wchar_t* what, ZrConfigElement* root) {
    ZrConfigElementPtr item = root->getChild(L"item", false);
    m_journal.push_back(m_name + L":" + what + L":" + (item ? item->getAttribute(L"v", false) : L"-"));
    if (onConfigure) onConfigure();
  }
  std::wstring m_name;
  Journal& m_journal;
};

class RecordingValidator : public ZrValidator {
 public:
  RecordingValidator(std::wstring name, Journal& journal, bool pass)
      : ZrValidator(name), m_journal(journal), m_pass(pass) {}
  void validate(ZrConfigElement*) override {
    m_journal.push_back(getContext() + L":validate");
    if (!m_pass) throw ZrInvalidConfigException(L"Elem /x is required,", getContext());
  }

 private:
  Journal& m_journal;
  bool m_pass;
};

std::vector<std::wstring> attrs(const std::wstring& path, const std::wstring& attr) {
  std::vector<ZrConfigElementPtr> out;
  ZrConfigManager::instance()->getRootElement()->getChildren(out, path, false);
  std::vector<std::wstring> values;
  for (auto& e : out) values.push_back(e->getAttribute(attr, false));
  return values;
}

class ZrConfigManagerTest : public ::testing::Test {
 protected:
  ZrConfigManager* m_mgr = ZrConfigManager::instance();
  zrtest::TempConfigDir m_dir;
  Journal m_journal;
};

TEST_F(ZrConfigManagerTest, DeliversInRegistrationOrderAndIgnoresListenersMadeDuringDelivery) {
  RecordingListener a(L"A", m_journal);
  RecordingListener b(L"B", m_journal);
  RecordingListener unregistered(L"U", m_journal, false);
  std::unique_ptr<RecordingListener> late;
  a.onConfigure = [&] {
    if (!late) late = std::make_unique<RecordingListener>(L"C", m_journal);
  };
  const std::wstring file = m_dir.write(L"main.conf", "<conf><item v='1'/></conf>");
  m_mgr->loadConfiguration(file.c_str(), false, false);
  EXPECT_EQ(m_journal, (Journal{L"A:configure:1", L"B:configure:1"}));
  EXPECT_EQ(m_mgr->getFileName(), file);

  // C was never registered; reloading the same file (null name) shows it.
  m_journal.clear();
  m_mgr->loadConfiguration(nullptr, false, true);
  EXPECT_EQ(m_journal, (Journal{L"A:reconfigure:1", L"B:reconfigure:1"}));

  // After the delivery registrations are accepted again; a destroyed
  // listener is gone from the list.
  late.reset();
  a.onConfigure = nullptr;
  RecordingListener d(L"D", m_journal);
  m_journal.clear();
  m_mgr->loadConfiguration(nullptr, false, false);
  EXPECT_EQ(m_journal, (Journal{L"A:configure:1", L"B:configure:1", L"D:configure:1"}));
}

TEST_F(ZrConfigManagerTest, ValidatorsRunInOrderAndTheFirstFailureEndsTheDelivery) {
  RecordingListener a(L"A", m_journal);
  RecordingListener b(L"B", m_journal);
  a.addValidator(new RecordingValidator(L"a1", m_journal, true));
  a.addValidator(new RecordingValidator(L"a2", m_journal, true));
  b.addValidator(new RecordingValidator(L"b1", m_journal, false));
  RecordingListener c(L"C", m_journal);
  const std::wstring file = m_dir.write(L"main.conf", "<conf><item v='2'/><event_loop num_threads='1'/></conf>");

  m_mgr->loadConfiguration(file.c_str(), false, false);  // validation off: validators do not run
  EXPECT_EQ(m_journal, (Journal{L"A:configure:2", L"B:configure:2", L"C:configure:2"}));

  m_journal.clear();
  try {
    m_mgr->loadConfiguration(file.c_str(), true, false);
    FAIL() << "no exception";
  } catch (const ZrInvalidConfigException& e) {
    EXPECT_EQ(e.text(), L"ZrInvalidConfigException: Elem /x is required, (for context 'b1')");
  }
  EXPECT_EQ(m_journal, (Journal{L"a1:validate", L"a2:validate", L"A:configure:2", L"b1:validate"}));
  // The delivery's end is clean: a new listener registers again.
  RecordingListener d(L"D", m_journal);
  m_journal.clear();
  m_mgr->loadConfiguration(file.c_str(), false, false);
  EXPECT_EQ(m_journal.back(), L"D:configure:2");
}

TEST_F(ZrConfigManagerTest, ReadPropertiesSplitsAtTheFirstEqualsSign) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.config_manager"), ZR_LOG_DEBUG2);
  m_mgr->readProperties(L"PropTestDir=/home/u/data\nPropTestX=1=2\n=y\nno equals\r\nPropTestCr=v\r\n");
  EXPECT_EQ(m_mgr->substituteProperties(L"${PropTestDir}|${PropTestX}|${PropTestCr}|${}"), L"/home/u/data|1=2|v\r|${}");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::wstring>{L"read property PropTestDir = /home/u/data", L"read property PropTestX = 1=2",
                                       L"read property PropTestCr = v\r"}));
  m_mgr->readProperties(L"PropTestX=3");  // a later value replaces the earlier
  EXPECT_EQ(m_mgr->substituteProperties(L"${PropTestX}"), L"3");
}

TEST_F(ZrConfigManagerTest, EachPropertyIsSubstitutedOnceInNameOrder) {
  m_mgr->readProperties(L"SubA=x\nSubB=${SubA}y");
  // A goes first (its name sorts first) and replaces one reference; B's value
  // then brings in a reference to A that stays, as does the second one.
  EXPECT_EQ(m_mgr->substituteProperties(L"${SubB}/${SubA}/${SubA}"), L"${SubA}y/x/${SubA}");
  EXPECT_EQ(m_mgr->substituteProperties(L"${SubUnknown}"), L"${SubUnknown}");
}

TEST_F(ZrConfigManagerTest, IncludesAreSplicedAfterTheParentsContent) {
  m_mgr->readProperties(L"IncTestSub=sub");
  m_dir.write(L"one.conf", "<x><item v='one'/></x>");
  m_dir.write(L"sub/two.conf", "<x><item v='two'/><include file_name='three.conf'/></x>");
  m_dir.write(L"three.conf", "<x><item v='three'/></x>");
  const std::wstring abs = m_dir.write(L"abs.conf", "<x><item v='abs'/></x>");
  const std::wstring main =
      m_dir.write(L"main.conf",
                  "<conf><include file_name='one.conf'/><include file_name='${IncTestSub}/two.conf'/>"
                  "<item v='main'/><deep><include file_name='" +
                      zr::toNarrow(abs) +
                      "'/></deep>"
                      "<include/><include file_name='${IncTestUnknown}.conf'/></conf>");
  RecordingListener a(L"A", m_journal);
  m_mgr->loadConfiguration(main.c_str(), false, false);

  // The including file's own element comes first; nested includes resolve
  // against the main file's folder; an absolute name stays as it is.
  EXPECT_EQ(attrs(L"item", L"v"), (std::vector<std::wstring>{L"main", L"one", L"two", L"three"}));
  EXPECT_EQ(attrs(L"deep/item", L"v"), (std::vector<std::wstring>{L"abs"}));
  // Includes without a usable name stay in the tree, and the load ends.
  EXPECT_EQ(attrs(L"include", L"file_name"), (std::vector<std::wstring>{L"", L"${IncTestUnknown}.conf"}));
  EXPECT_EQ(m_journal, (Journal{L"A:configure:main"}));
}

TEST_F(ZrConfigManagerTest, BadIncludesFailTheLoadWithoutEndingTheProcess) {
  const std::wstring missing = m_dir.path() + L"/missing.conf";
  m_dir.write(L"broken.conf", "<x><item/>");
  m_dir.write(L"self.conf", "<x><include file_name='self.conf'/><include file_name='self.conf'/></x>");
  struct Case {
    const char* include;
    std::wstring logged;
  };
  const Case cases[] = {
      {"missing.conf", L"Xerces was unable to find config file:" + missing},
      {"broken.conf", L"Xerces was unable to find config file:" + m_dir.path() + L"/broken.conf"},
      {"self.conf", L""},
  };
  RecordingListener a(L"A", m_journal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include);
    const std::wstring main =
        m_dir.write(L"main.conf", std::string("<conf><item v='1'/><include file_name='") + c.include + "'/></conf>");
    zrtest::LogCapture capture(zrGetLogger(L"framework.config_manager"), ZR_LOG_ERROR);
    try {
      m_mgr->loadConfiguration(main.c_str(), false, false);
      ADD_FAILURE() << "no exception";
    } catch (const ZrConfigException& e) {
      EXPECT_EQ(e.typeName(), L"ZrConfigException");
      EXPECT_NE(e.message().find(c.logged.empty() ? main : zr::fromNarrow(c.include)), std::wstring::npos)
          << zr::toNarrow(e.message());
    }
    if (!c.logged.empty()) {
      ASSERT_FALSE(capture.messages().empty());
      EXPECT_TRUE(capture.messages()[0].ends_with(L" " + c.logged)) << zr::toNarrow(capture.messages()[0]);
    }
    EXPECT_EQ(m_mgr->getRootElement(), nullptr);
  }
  EXPECT_TRUE(m_journal.empty());
}

TEST_F(ZrConfigManagerTest, UnparsableMainFileThrowsAndLeavesNoRoot) {
  RecordingListener a(L"A", m_journal);
  const std::wstring good = m_dir.write(L"good.conf", "<conf><item v='1'/></conf>");
  m_mgr->loadConfiguration(good.c_str(), false, false);
  for (const std::wstring& bad : {m_dir.write(L"bad.conf", "<conf"), m_dir.path() + L"/none.conf"}) {
    m_journal.clear();
    try {
      m_mgr->loadConfiguration(bad.c_str(), false, false);
      ADD_FAILURE() << "no exception";
    } catch (const ZrConfigException& e) {
      EXPECT_NE(e.message().find(bad), std::wstring::npos);
    }
    EXPECT_EQ(m_mgr->getRootElement(), nullptr);
    EXPECT_TRUE(m_journal.empty());
  }
}

TEST_F(ZrConfigManagerTest, ConfigurationTextIsAReconfigurationThatNamesNoLocalFiles) {
  m_dir.write(L"local.conf", "<x><item v='local'/></x>");
  const std::wstring main = m_dir.write(L"main.conf", "<conf><item v='file'/></conf>");
  RecordingListener a(L"A", m_journal);
  RecordingListener b(L"B", m_journal);
  m_mgr->loadConfiguration(main.c_str(), false, false);
  m_journal.clear();

  zrtest::LogCapture capture(zrGetLogger(L"framework.config_manager"), ZR_LOG_WARNING);
  m_mgr->configureFromString(
      L"<conf><include file_name='local.conf'/><item v='remote'/>"
      L"<s><include file_name='/etc/passwd'/></s></conf>");
  EXPECT_EQ(m_journal, (Journal{L"A:reconfigure:remote", L"B:reconfigure:remote"}));
  EXPECT_EQ(attrs(L"item", L"v"), (std::vector<std::wstring>{L"remote"}));
  EXPECT_TRUE(attrs(L"include", L"file_name").empty());
  EXPECT_TRUE(attrs(L"s/include", L"file_name").empty());
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_NE(capture.messages()[0].find(L"include element ignored"), std::wstring::npos);
  EXPECT_EQ(m_mgr->getFileName(), main);  // the file name stays

  // A text that does not parse is refused; the configuration in force stays.
  ZrConfigElement* root = m_mgr->getRootElement();
  for (const wchar_t* bad : {L"", L"<conf><item v='x'></conf>", L"not xml"}) {
    m_journal.clear();
    EXPECT_THROW(m_mgr->configureFromString(bad), ZrConfigException);
    EXPECT_EQ(m_mgr->getRootElement(), root);
    EXPECT_EQ(attrs(L"item", L"v"), (std::vector<std::wstring>{L"remote"}));
    EXPECT_TRUE(m_journal.empty());
  }
}

TEST_F(ZrConfigManagerTest, ConfigurationTextOverTheCapIsRefusedUnparsed) {
  const std::wstring main = m_dir.write(L"main.conf", "<conf><item v='file'/></conf>");
  RecordingListener a(L"A", m_journal);
  m_mgr->loadConfiguration(main.c_str(), false, false);
  const size_t cap = ZrConfigManager::kMaxConfigurationTextLength;
  // A text of exactly `length` characters: an item, then blanks.
  auto textOf = [](size_t length, const std::wstring& value) {
    const std::wstring head = L"<conf><item v='" + value + L"'/>";
    const std::wstring tail = L"</conf>";
    return head + std::wstring(length - head.size() - tail.size(), L' ') + tail;
  };
  struct Case {
    size_t length;
    const wchar_t* value;
    bool taken;
  };
  for (const Case& c : {Case{cap + 1, L"over", false}, Case{cap, L"at", true}, Case{cap - 1, L"under", true}}) {
    SCOPED_TRACE(c.length);
    m_journal.clear();
    ZrConfigElement* root = m_mgr->getRootElement();
    const std::wstring text = textOf(c.length, c.value);
    ASSERT_EQ(text.size(), c.length);
    if (c.taken) {
      m_mgr->configureFromString(text);
      EXPECT_EQ(m_journal, (Journal{L"A:reconfigure:" + std::wstring(c.value)}));
      EXPECT_EQ(attrs(L"item", L"v"), (std::vector<std::wstring>{c.value}));
      continue;
    }
    try {
      m_mgr->configureFromString(text);
      ADD_FAILURE() << "no exception";
    } catch (const ZrConfigException& e) {
      EXPECT_NE(e.message().find(std::to_wstring(c.length)), std::wstring::npos) << zr::toNarrow(e.message());
      EXPECT_NE(e.message().find(std::to_wstring(cap)), std::wstring::npos) << zr::toNarrow(e.message());
    }
    EXPECT_TRUE(m_journal.empty());
    EXPECT_EQ(m_mgr->getRootElement(), root);
  }
}

TEST_F(ZrConfigManagerTest, DataDirectoryLoadPrefersTheOverrideFile) {
  RecordingListener a(L"A", m_journal);
  // Neither file: nothing is loaded.
  EXPECT_EQ(m_mgr->loadDataDirectoryConfiguration(m_dir.path()), L"");
  EXPECT_TRUE(m_journal.empty());

  const std::wstring sdk = m_dir.write(L"sdk.conf", "<conf><item v='${DataDirectory}'/></conf>");
  EXPECT_EQ(m_mgr->loadDataDirectoryConfiguration(m_dir.path()), sdk);
  EXPECT_EQ(m_journal, (Journal{L"A:configure:" + m_dir.path()}));

  m_journal.clear();
  const std::wstring override = m_dir.write(L"sdk_override.conf", "<conf><item v='override'/></conf>");
  EXPECT_EQ(m_mgr->loadDataDirectoryConfiguration(m_dir.path() + L"/"), override);
  EXPECT_EQ(m_journal, (Journal{L"A:configure:override"}));

  m_dir.write(L"sdk_override.conf", "<conf>");
  EXPECT_THROW(m_mgr->loadDataDirectoryConfiguration(m_dir.path()), ZrConfigException);
}

TEST_F(ZrConfigManagerTest, ElementReadsOnOtherThreadsDoNotWaitForTheManager) {
  // A listener that hands its element to another thread and waits for the
  // read: the read substitutes a property while the loading thread holds the
  // manager's lock, so it must not need that lock.
  m_mgr->readProperties(L"ThreadTestValue=42");
  const std::wstring file = m_dir.write(L"main.conf", "<conf><item v='${ThreadTestValue}'/></conf>");
  RecordingListener a(L"A", m_journal);
  std::wstring readOnOtherThread;
  bool finished = false;
  a.onConfigure = [&] {
    ZrConfigElementPtr item = m_mgr->getRootElement()->getChild(L"item", true);
    item->setAttribute(L"v", L"${ThreadTestValue}");  // unsubstituted again
    std::packaged_task<std::wstring()> read([item] { return item->getAttribute(L"v", true); });
    std::future<std::wstring> result = read.get_future();
    std::thread reader(std::move(read));
    finished = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (finished) {
      readOnOtherThread = result.get();
      reader.join();
    } else {
      reader.detach();
    }
  };
  m_mgr->loadConfiguration(file.c_str(), false, false);
  ASSERT_TRUE(finished) << "the reader waited for the manager's lock";
  EXPECT_EQ(readOnOtherThread, L"42");
}

TEST(ZrConfigExceptionsTest, TextsOfTheConfigurationExceptions) {
  EXPECT_EQ(ZrInvalidConfigException(L"Elem /event_loop is required,", L"ZrEventLoop").text(),
            L"ZrInvalidConfigException: Elem /event_loop is required, (for context 'ZrEventLoop')");
  EXPECT_EQ(ZrConfigElementException(L"duplicate pod name: p").text(),
            L"ZrConfigElementException: duplicate pod name: p");
  const ZrConfigException& asBase = ZrInvalidConfigException(L"m", L"c");
  EXPECT_EQ(asBase.typeName(), L"ZrInvalidConfigException");
}

}  // namespace
}  // namespace zrconfigmanager_test
