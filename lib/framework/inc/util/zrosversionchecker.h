#pragma once
// The start-up check of the operating system's version. The datastore
// start-up calls checkOsVersion, which logs the system it runs on (logger
// "framework.os_version_checker"). On Linux every kernel is supported: the
// check logs what uname reports and never blocks start-up.
//
// Thread safety: the functions keep no state and may run on any thread.

#include <string>
#include <string_view>

namespace zr {

// What the system reports about itself.
struct OsVersion {
  std::wstring systemName;  // "Linux"
  std::wstring release;     // "6.1.0-18-amd64"
  std::wstring version;     // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
  std::wstring machine;     // "x86_64"
  int major = 0;            // the leading numbers of the release: 6, 1 and 0
  int minor = 0;
  int build = 0;
};

// Reads the leading "major.minor.build" numbers of a kernel release text;
// numbers that are missing stay 0. Returns false when the text does not
// begin with a number.
bool parseKernelRelease(std::wstring_view release, int& major, int& minor, int& build);

// Fills out from uname. Returns false with errno set when uname fails.
bool queryOsVersion(OsVersion& out);

}  // namespace zr

// Logs the running system's version and returns true: the supported range
// has no bounds on Linux, and a failed query is logged without blocking
// start-up. Never throws.
bool checkOsVersion();
