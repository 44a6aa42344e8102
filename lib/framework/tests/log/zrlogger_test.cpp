#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "log/zrlog.h"
#include "log/zrlogmanager.h"
#include "platform/zrthread.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrlogger_test {
namespace {

using zrtest::CapturingAppender;

ZR_THREADED_SUITE(ZrLoggerTest);

TEST(ZrLoggerTest, GetLoggerCreatesMissingAncestorsInOrder) {
  ZrLogManager* mgr = ZrLogManager::instance();
  ZrLogger* c = mgr->getLogger(L"ancestors.b.c");
  ZrLogger* b = c->getParent();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getName(), L"ancestors.b");
  EXPECT_EQ(b->getParent()->getName(), L"ancestors");
  EXPECT_EQ(b->getParent()->getParent(), mgr->getRootLogger());
  EXPECT_EQ(mgr->getLogger(L"ancestors.b"), b);
  EXPECT_EQ(mgr->getRootLogger()->getName(), L"main");
}

TEST(ZrLoggerTest, LevelsAreInheritedDownTheTree) {
  ZrLogger* a = zrGetLogger(L"inherit");
  ZrLogger* ab = zrGetLogger(L"inherit.b");
  EXPECT_EQ(ab->getEffectiveLevel(), ZR_LOG_ERROR);
  a->setLevel(ZR_LOG_DEBUG2);
  EXPECT_EQ(ab->getEffectiveLevel(), ZR_LOG_DEBUG2);
  EXPECT_TRUE(ab->isEnabled(ZR_LOG_DEBUG2));
  EXPECT_FALSE(ab->isEnabled(ZR_LOG_DEBUG3));
  a->setLevel(ZR_LOG_UNDEFINED);
  EXPECT_EQ(ab->getEffectiveLevel(), ZR_LOG_ERROR);
  // A logger created after its ancestor's level was set inherits it too.
  a->setLevel(ZR_LOG_TRACE);
  EXPECT_EQ(zrGetLogger(L"inherit.b.late")->getEffectiveLevel(), ZR_LOG_TRACE);
  a->setLevel(ZR_LOG_UNDEFINED);
}

TEST(ZrLoggerTest, LevelNamesFollowTheTable) {
  EXPECT_STREQ(zrLogLevelName(5), L"error");
  EXPECT_STREQ(zrLogLevelName(11), L"trace_timing");
  EXPECT_STREQ(zrLogLevelName(42), L"undefined");
  EXPECT_EQ(zrLogLevelFromName(L"debug1"), 7);
  EXPECT_EQ(zrLogLevelFromName(L"bogus"), ZR_LOG_UNDEFINED);
}

TEST(ZrLoggerTest, DefaultLineHasFiveBracketedFields) {
  ZrLogger* l = zrGetLogger(L"fmt.default");
  std::wstring line;
  l->formatLine(ZR_LOG_ERROR, L"hello", line);
  // [MM/DD/YY HH:MM:SS:uuuuuu] [error] [fmt.default] [tid] [hello]\n
  std::wregex pattern(LR"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{6}\] \[error\] \[fmt\.default\] \[\d+\] \[hello\]\n)");
  EXPECT_TRUE(std::regex_match(line, pattern)) << std::string(line.begin(), line.end());
}

TEST(ZrLoggerTest, FieldsFollowTheLoggersSettings) {
  ZrLogger* l = zrGetLogger(L"fmt.settings");
  std::wstring line;

  l->setTimeFormat(ZrLogger::kTimeNone);
  l->setIncludeLevel(ZrLogger::kFalse);
  l->setIncludeName(ZrLogger::kFalse);
  l->formatLine(ZR_LOG_INFO, L"m", line);
  EXPECT_TRUE(std::regex_match(line, std::wregex(LR"(\[\d+\] \[m\]\n)")));

  l->setFixedFormat(ZrLogger::kTrue);
  l->setIncludeLevel(ZrLogger::kTrue);
  l->setIncludeName(ZrLogger::kTrue);
  l->setTimeFormat(ZrLogger::kTimeFull);
  l->formatLine(ZR_LOG_INFO, L"m", line);
  EXPECT_TRUE(std::regex_match(
      line,
      std::wregex(
          LR"(\[\d\d/\d\d/\d{4}@\d\d:\d\d:\d\d:\d{3}\] \[    info\] \[ {18}fmt\.settings\] \[[ \d]{5}\] \[m\]\n)")))
      << std::string(line.begin(), line.end());

  l->setTimeFormat(ZrLogger::kTimeMillis);
  l->formatLine(ZR_LOG_INFO, L"m", line);
  EXPECT_TRUE(std::regex_search(line, std::wregex(LR"(^\[\d{20}\] )")));
  l->setFixedFormat(ZrLogger::kFalse);
  l->formatLine(ZR_LOG_INFO, L"m", line);
  EXPECT_TRUE(std::regex_search(line, std::wregex(LR"(^\[[1-9]\d{11,}\] )")));
}

TEST(ZrLoggerTest, FixedFormatShortensLongNames) {
  std::wstring name = L"abcdefg.hijklmnopqrstuvwxy.0123456789abcdefghij";  // 45 characters... or more
  ZrLogger* l = zrGetLogger(name);
  l->setFixedFormat(ZrLogger::kTrue);
  l->setTimeFormat(ZrLogger::kTimeNone);
  l->setIncludeLevel(ZrLogger::kFalse);
  std::wstring line;
  l->formatLine(ZR_LOG_INFO, L"m", line);
  std::wstring expected = L"[" + name.substr(0, 7) + L"..." + name.substr(name.size() - 20) + L"] ";
  EXPECT_EQ(line.substr(0, expected.size()), expected);
}

TEST(ZrLoggerTest, DispatchGoesFromLoggerToRootAndDefaultsToStandardError) {
  ZrLogger* a = zrGetLogger(L"dispatch");
  ZrLogger* ab = zrGetLogger(L"dispatch.b");
  ZrLogger* root = ZrLogManager::instance()->getRootLogger();
  auto order = std::make_shared<std::vector<std::wstring>>();
  a->addAppender(std::make_unique<CapturingAppender>(order, L"a"));
  root->addAppender(std::make_unique<CapturingAppender>(order, L"root"));

  testing::internal::CaptureStderr();
  ZR_LOG(ab, ZR_LOG_ERROR, L"to both");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_EQ(order->size(), 2u);
  EXPECT_EQ((*order)[0].substr(0, 2), L"a:");
  EXPECT_EQ((*order)[1].substr(0, 5), L"root:");

  a->removeAllAppenders();
  root->removeAllAppenders();
  order->clear();
  testing::internal::CaptureStderr();
  ZR_LOG(ab, ZR_LOG_ERROR, L"only stderr \u00e9");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[only stderr \xC3\xA9]\n"), std::string::npos);
  EXPECT_TRUE(order->empty());
}

// An appender that logs through another logger while it writes a line.
class LoggingAppender : public ZrLogAppender {
 public:
  explicit LoggingAppender(ZrLogger* other) : m_other(other) {}
  void write(std::wstring_view) override { ZR_LOG(m_other, ZR_LOG_ERROR, L"inner " << 2); }

 private:
  ZrLogger* m_other;
};

TEST(ZrLoggerTest, ALineLoggedWhileAnotherIsWrittenLeavesBothWhole) {
  ZrLogger* outer = zrGetLogger(L"reenter.outer");
  ZrLogger* parent = outer->getParent();
  ZrLogger* inner = zrGetLogger(L"reenterinner");
  auto parentLines = std::make_shared<std::vector<std::wstring>>();
  auto innerLines = std::make_shared<std::vector<std::wstring>>();
  outer->addAppender(std::make_unique<LoggingAppender>(inner));
  parent->addAppender(std::make_unique<CapturingAppender>(parentLines, L""));
  inner->addAppender(std::make_unique<CapturingAppender>(innerLines, L""));

  ZR_LOG(outer, ZR_LOG_ERROR, L"outer " << 1);
  // The parent writes the outer line after the inner one was logged.
  ASSERT_EQ(parentLines->size(), 1u);
  EXPECT_TRUE(parentLines->front().ends_with(L"] [reenter.outer] [" + std::to_wstring(zr::currentThreadId()) +
                                             L"] [outer 1]\n"))
      << std::string(parentLines->front().begin(), parentLines->front().end());
  ASSERT_EQ(innerLines->size(), 1u);
  EXPECT_TRUE(
      innerLines->front().ends_with(L"] [reenterinner] [" + std::to_wstring(zr::currentThreadId()) + L"] [inner 2]\n"));
  outer->removeAllAppenders();
  parent->removeAllAppenders();
  inner->removeAllAppenders();
}

TEST(ZrLoggerTest, DisabledStatementIsNotComposed) {
  ZrLogger* l = zrGetLogger(L"lazy");
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  ZR_LOG(l, ZR_LOG_INFO, L"x" << count());
  EXPECT_EQ(evaluated, 0);
  auto sink = std::make_shared<std::vector<std::wstring>>();
  l->addAppender(std::make_unique<CapturingAppender>(sink, L"l"));
  ZR_LOG(l, ZR_LOG_ERROR, L"x" << count());
  EXPECT_EQ(evaluated, 1);
  l->removeAllAppenders();
}

TEST(ZrLoggerTest, LocatedStatementBeginsWithFileAndLine) {
  ZrLogger* l = zrGetLogger(L"located");
  auto sink = std::make_shared<std::vector<std::wstring>>();
  l->addAppender(std::make_unique<CapturingAppender>(sink, L""));
  int line = __LINE__ + 1;
  ZR_LOG_LOC(l, ZR_LOG_ERROR, L"boom " << 7);
  ASSERT_EQ(sink->size(), 1u);
  std::wstring expected = L"[zrlogger_test.cpp:" + std::to_wstring(line) + L" boom 7]\n";
  EXPECT_TRUE(sink->front().ends_with(expected)) << std::string(sink->front().begin(), sink->front().end());
  l->removeAllAppenders();
}

TEST(ZrLoggerTest, IndentationIsPerThreadAndResetByEveryStatement) {
  zrIndentLevel() = 3;
  std::wostringstream os;
  os << zrIndent << L"x";
  EXPECT_EQ(os.str(), L"\t\t\tx");
  std::thread([] { EXPECT_EQ(zrIndentLevel(), 0); }).join();
  ZR_LOG(zrGetLogger(L"indent"), ZR_LOG_ERROR, L"");
  EXPECT_EQ(zrIndentLevel(), 0);
}

TEST(ZrLogMsgTest, TextIsCutAt2047Characters) {
  ZrLogMsg msg;
  msg << std::wstring(3000, L'x');
  EXPECT_EQ(msg.view().size(), 2047u);
  EXPECT_TRUE(msg.bad());
  EXPECT_EQ(std::wcslen(msg.c_str()), 2047u);
}

ZR_THREADED_SUITE(ZrLogManagerTest);

TEST(ZrLogManagerTest, ShutdownWritesLoggingEndsThroughTheRoot) {
  ZrLogger* root = ZrLogManager::instance()->getRootLogger();
  root->setLevel(ZR_LOG_NONE);
  auto sink = std::make_shared<std::vector<std::wstring>>();
  root->addAppender(std::make_unique<CapturingAppender>(sink, L""));
  ZrLogManager::instance()->shutdown();
  ASSERT_EQ(sink->size(), 1u);
  EXPECT_TRUE(sink->front().ends_with(L"[LOGGING ENDS]\n"));
  EXPECT_EQ(root->appenderCount(), 0u);
}

}  // namespace
}  // namespace zrlogger_test
