#pragma once
// Test appender that records every line it is given, tagged with a label.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "log/zrlogappender.h"
#include "platform/zrmutex.h"

class ZrLogger;

namespace zrtest {

class CapturingAppender : public ZrLogAppender {
 public:
  CapturingAppender(std::shared_ptr<std::vector<std::wstring>> sink, std::wstring label)
      : m_sink(std::move(sink)), m_label(std::move(label)) {}
  void write(std::wstring_view line) override {
    m_sink->push_back(m_label.empty() ? std::wstring(line) : m_label + L":" + std::wstring(line));
  }

 private:
  std::shared_ptr<std::vector<std::wstring>> m_sink;
  std::wstring m_label;
};

// Attaches a capturing appender to a logger for the life of the object and
// sets the logger's level; both are undone at the end. The lines may be
// read while other threads still log: each read takes a copy under the
// capture's lock.
class LogCapture {
 public:
  LogCapture(ZrLogger* logger, int level);
  ~LogCapture();
  std::vector<std::wstring> lines() const;
  // The message fields of the captured lines (the text inside the last brackets).
  std::vector<std::wstring> messages() const;
  void clear();

 private:
  struct Sink {
    ZrMutex lock;
    std::vector<std::wstring> lines;
  };
  class Appender;

  ZrLogger* m_logger;
  int m_oldLevel;
  std::shared_ptr<Sink> m_sink = std::make_shared<Sink>();
};

// Whether any of lines contains text, and how many do.
bool anyLineContains(const std::vector<std::wstring>& lines, const std::wstring& text);
size_t countLinesContaining(const std::vector<std::wstring>& lines, const std::wstring& text);

}  // namespace zrtest
