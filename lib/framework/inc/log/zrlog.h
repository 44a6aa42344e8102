#pragma once
// Log statements. A statement tests its logger's effective level first and
// composes its text only when the level admits it:
//
//   static ZrLogger* s_log = zrGetLogger(L"framework.fileop");
//   ZR_LOG(s_log, ZR_LOG_DEBUG2, L"read " << n << L" bytes");
//   ZR_LOG_LOC(s_log, ZR_LOG_ERROR, L"open failed");   // "file.cpp:42 open failed"
//
// Statements at levels 1 to 5 use ZR_LOG_LOC, which puts the source file's
// base name, ":", the line and a blank in front of the text.

#include <string>
#include <string_view>

#include "log/zrlogger.h"
#include "log/zrlogmsg.h"
#include "log/zrsourcefile.h"

// The logger of a dotted category, created with its missing ancestors: the
// form source files use once at start-up.
ZrLogger* zrGetLogger(const std::wstring& name);

// Per-thread indentation of multi-line record dumps; every statement resets it.
int& zrIndentLevel();
inline void zrResetIndent() { zrIndentLevel() = 0; }
// Stream manipulator: as many tabs as the indentation level holds.
std::wostream& zrIndent(std::wostream& os);

// The text after the last slash or backslash of a source path.
std::string stripSourcePath(std::string_view path);

#define ZR_LOG(logger, level, expr)       \
  do {                                    \
    ZrLogger* const zr_lg_ = (logger);    \
    const int zr_lv_ = (level);           \
    if (zr_lg_->isEnabled(zr_lv_)) {      \
      zrResetIndent();                    \
      ZrLogMsg zr_lm_;                    \
      zr_lm_ << expr;                     \
      zr_lg_->log(zr_lv_, zr_lm_.view()); \
    }                                     \
  } while (0)

#define ZR_LOG_LOC(logger, level, expr) ZR_LOG(logger, level, ZR_SOURCE_FILE << L":" << __LINE__ << L" " << expr)
