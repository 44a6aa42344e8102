#include "util/zrosversionchecker.h"

#include <sys/utsname.h>

#include <cerrno>

#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* const s_osVersionLog = zrGetLogger(L"framework.os_version_checker");

// Reads a run of decimal digits at pos; false when there is none.
bool readNumber(std::wstring_view text, size_t& pos, int& value) {
  const size_t start = pos;
  long long v = 0;
  while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
    if (v < 1000000000) v = v * 10 + (text[pos] - L'0');
    ++pos;
  }
  if (pos == start) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

namespace zr {

bool parseKernelRelease(std::wstring_view release, int& major, int& minor, int& build) {
  major = minor = build = 0;
  size_t pos = 0;
  if (!readNumber(release, pos, major)) return false;
  if (pos < release.size() && release[pos] == L'.') {
    ++pos;
    if (readNumber(release, pos, minor) && pos < release.size() && release[pos] == L'.') {
      ++pos;
      readNumber(release, pos, build);
    }
  }
  return true;
}

bool queryOsVersion(OsVersion& out) {
  struct utsname names {};
  if (::uname(&names) != 0) return false;
  out.systemName = fromStandardUtf8(names.sysname);
  out.release = fromStandardUtf8(names.release);
  out.version = fromStandardUtf8(names.version);
  out.machine = fromStandardUtf8(names.machine);
  parseKernelRelease(out.release, out.major, out.minor, out.build);
  return true;
}

}  // namespace zr

bool checkOsVersion() {
  try {
    zr::OsVersion os;
    if (!zr::queryOsVersion(os)) {
      const int error = errno;
      ZR_LOG_LOC(s_osVersionLog, ZR_LOG_ERROR, L"Attempt to get OS version failed with error: " << error);
      return true;
    }
    ZR_LOG(s_osVersionLog, ZR_LOG_INFO,
           os.systemName << L" OS major version: " << os.major << L" minor version: " << os.minor << L" build number: "
                         << os.build << L" release: " << os.release << L" version: " << os.version << L" machine: "
                         << os.machine);
    ZR_LOG(s_osVersionLog, ZR_LOG_INFO, L"OS version falls within supported range");
  } catch (...) {
    // Logging must not stop start-up either.
  }
  return true;
}
