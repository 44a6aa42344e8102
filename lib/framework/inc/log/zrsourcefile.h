#pragma once
// ZR_SOURCE_FILE: the base name of the compiling source file ("zrtask.cpp"),
// which log lines with a location and logged throws put in front of their
// text.

#if defined(__FILE_NAME__)
#define ZR_SOURCE_FILE __FILE_NAME__
#else
#define ZR_SOURCE_FILE ::zrStripSourcePathLiteral(__FILE__)
constexpr const char* zrStripSourcePathLiteral(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}
#endif
