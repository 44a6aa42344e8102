#pragma once
// Recorder: a thread-safe record of what happened in which order, for
// tests whose callbacks run on other threads. Any thread may call any
// member.

#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

namespace zrtest {

class Recorder {
 public:
  void add(const std::string& entry) {
    ZrMutexLock lock(m_lock);
    m_entries.push_back(entry);
  }
  std::vector<std::string> entries() {
    ZrMutexLock lock(m_lock);
    return m_entries;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::string> m_entries ZR_GUARDED_BY(m_lock);
};

}  // namespace zrtest
