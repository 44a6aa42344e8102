#pragma once
// Reports of the file backupper and the gzipper (internal to the log folder).
//
// A report has a level (5 for failures, 7 for progress), the reporting source
// file and line, and a text. It goes either through the component's logger
// ("file.cpp:LINE text") or, for log backups, which must not write into the
// logs they are backing up, to the console as one UTF-8 line
// "[level] [logger] [file.cpp:LINE] [text]": standard error for levels above
// 6, standard output otherwise. Either way only when the logger's effective
// level admits the report. Thread-safe.

#include <string_view>

#include "log/zrlog.h"

namespace zr::backup {

// Writes a report to the console (see above).
void reportToConsole(ZrLogger* logger, int level, const char* sourceFile, int line, std::wstring_view text);

}  // namespace zr::backup

// ZR_BACKUP_REPORT(logger, throughLogger, level, L"text " << value)
#define ZR_BACKUP_REPORT(logger, throughLogger, level, expr)                                 \
  do {                                                                                       \
    ZrLogger* const zr_rl_ = (logger);                                                       \
    const int zr_rv_ = (level);                                                              \
    if (zr_rl_->isEnabled(zr_rv_)) {                                                         \
      if (throughLogger) {                                                                   \
        ZR_LOG_LOC(zr_rl_, zr_rv_, expr);                                                    \
      } else {                                                                               \
        zr::backup::reportToConsole(zr_rl_, zr_rv_, ZR_SOURCE_FILE, __LINE__, ZR_MSG(expr)); \
      }                                                                                      \
    }                                                                                        \
  } while (0)
