/*
 * Records a logger's lines in a Sink shared by the appender, which writes on the logging threads,
 * and the LogCapture, which reads. The logger owns the appender, so shared ownership keeps the
 * sink alive until the last of the two is gone. messages() parses the copy that lines() returns,
 * so loggers are not held up by the regex work.
 */
#include "test_support/zrcapturingappender.h"

#include <regex>

#include "log/zrlogger.h"
#include "platform/zrmutex.h"

namespace zrtest {

class LogCapture::Appender : public ZrLogAppender {
 public:
  explicit Appender(std::shared_ptr<Sink> sink) : m_sink(std::move(sink)) {}
  void write(std::wstring_view line) override {
    ZrMutexLock lock(m_sink->lock);
    m_sink->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Sink> m_sink;
};

LogCapture::LogCapture(ZrLogger* logger, int level) : m_logger(logger), m_oldLevel(logger->getLevel()) {
  logger->addAppender(std::make_unique<Appender>(m_sink));
  logger->setLevel(level);
}

std::vector<std::wstring> LogCapture::lines() const {
  ZrMutexLock lock(m_sink->lock);
  return m_sink->lines;
}

void LogCapture::clear() {
  ZrMutexLock lock(m_sink->lock);
  m_sink->lines.clear();
}

LogCapture::~LogCapture() {
  m_logger->removeAllAppenders();
  m_logger->setLevel(m_oldLevel);
}

std::vector<std::wstring> LogCapture::messages() const {
  // The message field follows the thread field, the first "[digits] [".
  static const std::wregex threadField(LR"(\[ *\d+\] \[)");
  std::vector<std::wstring> out;
  for (const auto& line : lines()) {
    std::wsmatch m;
    if (std::regex_search(line, m, threadField)) {
      // For "[ 12] [hello]\n" the match has 7 characters, so start is 7; size 14 less the closing
      // "]\n" makes end 12, leaving "hello".
      size_t start = static_cast<size_t>(m.position(0) + m.length(0));
      size_t end = line.size() >= 2 && line.ends_with(L"]\n") ? line.size() - 2 : line.size();
      out.push_back(line.substr(start, end - start));
    } else {
      // A line without a thread field is kept whole, so the result matches lines() entry for
      // entry.
      out.push_back(line);
    }
  }
  return out;
}

bool anyLineContains(const std::vector<std::wstring>& lines, const std::wstring& text) {
  return countLinesContaining(lines, text) > 0;
}

size_t countLinesContaining(const std::vector<std::wstring>& lines, const std::wstring& text) {
  size_t n = 0;
  for (const std::wstring& line : lines) n += line.find(text) != std::wstring::npos ? 1 : 0;
  return n;
}

}  // namespace zrtest
