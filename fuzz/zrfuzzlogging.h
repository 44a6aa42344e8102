#pragma once
// For fuzz targets: every logger at the most verbose level, writing into an
// appender that drops the lines, so the text of every log statement is
// composed (dumps included) without filling the output. Call it once, from
// the target's first input.

#include <memory>
#include <string_view>

#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogmanager.h"

namespace zrfuzz {

class DroppingAppender : public ZrLogAppender {
 public:
  void write(std::wstring_view) override {}
};

inline void logEverythingNowhere() {
  ZrLogger* root = ZrLogManager::instance()->getRootLogger();
  root->removeAllAppenders();
  root->addAppender(std::make_unique<DroppingAppender>());
  root->setLevel(ZR_LOG_TRACE_TIMING);
}

}  // namespace zrfuzz
