// The log manager configured from "log_manager" elements, delivered by the
// configuration manager from a local file or as a text from the service.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "config/zrconfigtestutil.h"
#include "log/zrlog.h"
#include "log/zrlogmanager.h"
#include "logconfig/zrlogconfiguration.h"
#include "logfile/zrfileappender.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrlogconfiguration_test {
namespace {

class ZrLogConfigurationTest : public ::testing::Test {
 protected:
  // Links the listener in (it registers itself during static initialisation).
  void SetUp() override { ASSERT_NE(ZrLogConfiguration::instance(), nullptr); }
  void TearDown() override {
    // Back to the unconfigured state: no appenders, every level inherited.
    ZrLogManager* mgr = ZrLogManager::instance();
    mgr->forEachLogger([](ZrLogger& l) { l.reset(); });
    mgr->getRootLogger()->reset();
  }

  // Delivers a configuration file holding the given elements.
  void loadLocal(const std::string& elements) {
    const std::wstring path = m_dir.write(L"sdk.conf", "<conf>" + elements + "</conf>");
    ZrConfigManager::instance()->loadConfiguration(path.c_str(), false, false);
  }
  // Delivers the same as a configuration text from the service.
  void fromService(const std::string& elements) {
    ZrConfigManager::instance()->configureFromString(zr::fromNarrow("<conf>" + elements + "</conf>"));
  }
  std::string file(const std::string& name) const { return zr::toNarrow(m_dir.path()) + "/" + name; }

  static ZrLogger* root() { return ZrLogManager::instance()->getRootLogger(); }
  static ZrFileAppender* fileAppender(ZrLogger* logger, size_t index) {
    return dynamic_cast<ZrFileAppender*>(logger->getAppender(index));
  }

  zrtest::TempConfigDir m_dir;
};

TEST_F(ZrLogConfigurationTest, ElementSetsLevelsFormatsAndAppenders) {
  zrGetLogger(L"cfg.unnamed")->setLevel(ZR_LOG_TRACE);
  zrGetLogger(L"cfg.unnamed")->setIncludeName(ZrLogger::kFalse);
  loadLocal(
      "<log_manager level='debug1' time_format='millis' fixed_format='true' bucketID='7'>"
      "  <appender type='file' file_name='" +
      file("main.log") +
      "'/>"
      "  <appender type='stderr'/>"
      "  <logger name='cfg.a.b' level='trace' include_level='false' include_name='undefined'"
      "          include_thread_id='false' time_format='none'>"
      "    <appender type='win32debug'/>"
      "  </logger>"
      "  <logger name='cfg.a' level='undefined'/>"
      "</log_manager>");

  EXPECT_EQ(root()->getLevel(), ZR_LOG_DEBUG1);
  EXPECT_EQ(root()->getTimeFormat(), ZrLogger::kTimeMillis);
  EXPECT_EQ(root()->getFixedFormat(), ZrLogger::kTrue);
  EXPECT_EQ(root()->getBucketId(), 7);
  ASSERT_EQ(root()->appenderCount(), 2u);
  ASSERT_NE(fileAppender(root(), 0), nullptr);
  EXPECT_EQ(fileAppender(root(), 0)->fileName(), zr::fromNarrow(file("main.log")));
  EXPECT_EQ(fileAppender(root(), 1), nullptr);

  ZrLogger* ab = zrGetLogger(L"cfg.a.b");
  EXPECT_EQ(ab->getLevel(), ZR_LOG_TRACE);
  EXPECT_EQ(ab->getIncludeLevel(), ZrLogger::kFalse);
  EXPECT_EQ(ab->getIncludeName(), ZrLogger::kUndefined);
  EXPECT_EQ(ab->getIncludeThreadId(), ZrLogger::kFalse);
  EXPECT_EQ(ab->getTimeFormat(), ZrLogger::kTimeNone);
  ASSERT_EQ(ab->appenderCount(), 1u);
  EXPECT_NE(dynamic_cast<ZrWin32DebugAppender*>(ab->getAppender(0)), nullptr);

  // "undefined" inherits from the root; a logger the element does not name
  // loses its level but keeps its formats.
  EXPECT_EQ(zrGetLogger(L"cfg.a")->getEffectiveLevel(), ZR_LOG_DEBUG1);
  EXPECT_EQ(zrGetLogger(L"cfg.unnamed")->getLevel(), ZR_LOG_UNDEFINED);
  EXPECT_EQ(zrGetLogger(L"cfg.unnamed")->getEffectiveLevel(), ZR_LOG_DEBUG1);
  EXPECT_EQ(zrGetLogger(L"cfg.unnamed")->getIncludeName(), ZrLogger::kFalse);

  // Each configuration replaces every level and appender.
  loadLocal("<log_manager><logger name='cfg.a.b'/></log_manager>");
  EXPECT_EQ(root()->getLevel(), ZR_LOG_UNDEFINED);
  EXPECT_EQ(root()->getEffectiveLevel(), ZR_LOG_ERROR);
  EXPECT_EQ(root()->appenderCount(), 0u);
  EXPECT_EQ(ab->getLevel(), ZR_LOG_UNDEFINED);
  EXPECT_EQ(ab->appenderCount(), 0u);
}

TEST_F(ZrLogConfigurationTest, FileAppenderSettings) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string attributes;
    std::string expectedName;
    int64_t maxSize;
    int numBackups;
  };
  const Case cases[] = {
      {"file_name='" + file("plain.log") + "'", file("plain.log"), 10485760, 20},
      {"file_name='" + file("x-%d-%d.log") + "' max_size='4096' num_backups='0'", file("x-" + pid + "-%d.log"), 4096,
       0},
      {"file_name='" + file("many.log") + "' num_backups='500'", file("many.log"), 10485760, 200},
      {"file_name='" + file("neg.log") + "' num_backups='-1' max_size='0'", file("neg.log"), 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    loadLocal("<log_manager><appender type='file' " + c.attributes + "/></log_manager>");
    ZrFileAppender* appender = fileAppender(root(), 0);
    ASSERT_NE(appender, nullptr);
    EXPECT_EQ(appender->fileName(), zr::fromNarrow(c.expectedName));
    EXPECT_EQ(appender->maxSize(), c.maxSize);
    EXPECT_EQ(appender->numBackups(), c.numBackups);
    EXPECT_EQ(appender->hasBackupper(), c.numBackups != 0);
  }
}

TEST_F(ZrLogConfigurationTest, NewLogBeginsWithVersionAndTimeZoneLines) {
  const char* oldTz = std::getenv("TZ");
  const std::optional<std::string> savedTz = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
  struct Case {
    const char* tz;
    const char* expected;
  };
  // Standard-time offsets in the stream's default notation, "+" for zero and east.
  const Case cases[] = {
      {"UTC0", "Timezone:+0hr DST:0"},
      {"<+0530>-5:30", "Timezone:+5.5hr DST:0"},
      {"<-08>8", "Timezone:-8hr DST:0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    const std::string log = file("start" + std::to_string(n++) + ".log");
    loadLocal(
        "<log_manager level='critical' time_format='none' include_level='false' include_name='false'>"
        "<appender type='file' file_name='" +
        log + "'/></log_manager>");
    TearDown();  // closes the file
    const std::string text = zrtest::readFile(log);
    const std::regex expected(
        R"(\[\d+\] \[zrlogconfiguration\.cpp:\d+ LOGGING STARTS version 2\.0\.44\.122879\.20140122\]\n)"
        R"(\[\d+\] \[zrlogconfiguration\.cpp:\d+ )" +
        std::regex_replace(c.expected, std::regex(R"([+.])"), R"(\$&)") + R"(\]\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
  }
  if (savedTz) {
    ::setenv("TZ", savedTz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // With the root at level "none" the start lines are not written.
  const std::string quiet = file("quiet.log");
  loadLocal("<log_manager level='none'><appender type='file' file_name='" + quiet + "'/></log_manager>");
  TearDown();
  EXPECT_EQ(zrtest::readFile(quiet), "");
}

TEST_F(ZrLogConfigurationTest, InvalidElementIsRefusedWholeAndLogged) {
  loadLocal(
      "<log_manager level='info'><logger name='cfg.keep' level='debug2'/>"
      "<appender type='file' file_name='" +
      file("keep.log") + "'/></log_manager>");
  struct Case {
    std::string element;
    std::wstring message;  // empty: the element reader's own required-attribute error
  };
  const Case cases[] = {
      {"<log_manager level='loud'/>", L"Invalid logger level: loud"},
      {"<log_manager time_format='utc'/>", L"Invalid logger time_format: utc"},
      {"<log_manager include_level='yes'/>", L"Invalid logger include_level: yes"},
      {"<log_manager><logger name='cfg.x' fixed_format='TRUE'/></log_manager>", L"Invalid logger fixed_format: TRUE"},
      {"<log_manager><appender type='syslog'/></log_manager>", L"Invalid appender type: syslog"},
      {"<log_manager><appender type='file'/></log_manager>", L""},
      {"<log_manager><logger level='info'/></log_manager>", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    zrtest::LogCapture capture(zrGetLogger(L"framework.log_manager"), ZR_LOG_ERROR);
    try {
      loadLocal(c.element);
      ADD_FAILURE() << "not refused";
    } catch (const ZrConfigElementException& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_NE(capture.messages()[0].find(L" THROW: ZrConfigElementException: " + c.message), std::wstring::npos)
            << zr::toNarrow(capture.messages()[0]);
      }
    }
    // Nothing of the refused element was applied.
    EXPECT_EQ(root()->getLevel(), ZR_LOG_INFO);
    EXPECT_EQ(root()->appenderCount(), 1u);
    EXPECT_EQ(zrGetLogger(L"cfg.keep")->getLevel(), ZR_LOG_DEBUG2);
  }

  // A configuration without the element leaves everything in place, from a
  // file and from the service alike.
  loadLocal("<other/>");
  fromService("<other/>");
  EXPECT_EQ(root()->getLevel(), ZR_LOG_INFO);
  EXPECT_EQ(root()->appenderCount(), 1u);
  EXPECT_EQ(zrGetLogger(L"cfg.keep")->getLevel(), ZR_LOG_DEBUG2);
}

TEST_F(ZrLogConfigurationTest, ServiceTextPlacesLogFilesOnlyUnderLogOrDataDirectory) {
  namespace fs = std::filesystem;
  const std::string data = file("data");
  const std::string logs = file("logs");
  const std::string outside = file("outside");
  for (const std::string& d : {data, logs, outside}) fs::create_directories(d);
  fs::create_symlink(outside, data + "/link");
  ZrConfigManager::instance()->readProperties(zr::fromNarrow("DataDirectory=" + data));

  auto element = [](const std::string& path) {
    return "<log_manager level='warning'><appender type='file' file_name='" + path + "'/></log_manager>";
  };
  // The local configuration may put its log anywhere; that folder becomes
  // the log directory.
  loadLocal(element(logs + "/client.log"));

  const std::string refused[] = {
      outside + "/x.log",          // elsewhere
      data + "/../outside/x.log",  // climbs out
      data + "/link/x.log",        // a link that leads out
      data,                        // the folder itself
      "relative.log",              // wherever the process happens to run
      file("logs-evil/x.log"),     // a name that only starts like the log folder
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    try {
      fromService(element(path));
      ADD_FAILURE() << "not refused";
    } catch (const ZrConfigElementException& e) {
      EXPECT_EQ(e.message(), L"Log file outside the log and data directories: " + zr::fromNarrow(path));
    }
    // The local configuration stays in force.
    ASSERT_NE(fileAppender(root(), 0), nullptr);
    EXPECT_EQ(fileAppender(root(), 0)->fileName(), zr::fromNarrow(logs + "/client.log"));
  }
  EXPECT_FALSE(zrtest::exists(outside + "/x.log"));

  for (const std::string& path :
       {data + "/sub/../client-%d.log", std::string("${DataDirectory}/svc.log"), logs + "/service.log"}) {
    SCOPED_TRACE(path);
    fromService(element(path));
    ASSERT_NE(fileAppender(root(), 0), nullptr);
    EXPECT_EQ(root()->getLevel(), ZR_LOG_WARNING);
  }
  // A text from the service does not widen its own limits: its log folder
  // is not one the local configuration chose.
  EXPECT_THROW(fromService(element(outside + "/y.log")), ZrConfigElementException);
  EXPECT_TRUE(zrtest::exists(logs + "/service.log"));
}

TEST_F(ZrLogConfigurationTest, ServiceTextRefusesALinkAsTheLogFile) {
  namespace fs = std::filesystem;
  const std::string data = file("data");
  const std::string logs = file("logs");
  const std::string outside = file("outside");
  for (const std::string& d : {data, logs, outside}) fs::create_directories(d);
  ZrConfigManager::instance()->readProperties(zr::fromNarrow("DataDirectory=" + data));
  zrtest::writeFile(outside + "/existing.log", "outside\n");
  zrtest::writeFile(data + "/target.log", "inside\n");
  auto element = [](const std::string& path) {
    return "<log_manager level='warning'><appender type='file' file_name='" + path + "'/></log_manager>";
  };
  const std::string local = logs + "/client.log";

  struct Case {
    const char* link;
    std::string target;
    const char* targetText;  // nullptr: the target does not exist
  };
  const Case cases[] = {
      {"dangling.log", outside + "/created.log", nullptr},
      {"out.log", outside + "/existing.log", "outside\n"},
      {"in.log", data + "/target.log", "inside\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    loadLocal(element(local));
    const std::string link = data + "/" + c.link;
    fs::create_symlink(c.target, link);
    EXPECT_THROW(fromService(element(link)), ZrConfigElementException);
    // The local configuration stays in force; nothing reached the target.
    ASSERT_NE(fileAppender(root(), 0), nullptr);
    EXPECT_EQ(fileAppender(root(), 0)->fileName(), zr::fromNarrow(local));
    ZR_LOG(root(), ZR_LOG_CRITICAL, L"a line");
    if (c.targetText == nullptr) {
      EXPECT_FALSE(zrtest::exists(c.target));
    } else {
      EXPECT_EQ(zrtest::readFile(c.target), c.targetText);
    }
    EXPECT_TRUE(fs::is_symlink(link));
  }

  // A plain file in the data directory is taken, and its appender will not
  // follow a link that takes the file's place later.
  EXPECT_EQ(fileAppender(root(), 0)->finalLink(), ZrFileAppender::FinalLink::Follow);
  fromService(element(data + "/plain.log"));
  ASSERT_NE(fileAppender(root(), 0), nullptr);
  EXPECT_EQ(fileAppender(root(), 0)->fileName(), zr::fromNarrow(data + "/plain.log"));
  EXPECT_EQ(fileAppender(root(), 0)->finalLink(), ZrFileAppender::FinalLink::Refuse);
  ZR_LOG(root(), ZR_LOG_CRITICAL, L"a line");
  EXPECT_NE(zrtest::readFile(data + "/plain.log").find("a line"), std::string::npos);
}

}  // namespace
}  // namespace zrlogconfiguration_test
