#pragma once
// Texts that log lines and dumps share: local-time formatting, system error
// texts, shell file-operation codes, and file-attribute and volume-flag names.
//
// Free functions without state; any thread may call them.

#include <cstdint>
#include <string>

namespace zr {

// The local time of t (seconds since 1970, or milliseconds when millis is
// set) through strftime (format passed as given; results over 63 bytes give
// an empty text). With millis, ":" and the milliseconds as three digits follow.
// t = 0 gives an empty text.
std::wstring formatTime(int64_t t, bool millis, const wchar_t* strftimeFormat);
// formatTime of the current time in whole seconds.
std::wstring formatNow(const wchar_t* strftimeFormat);
// The text of a code of the shared result space: the Windows-style text for
// the Windows codes of platform/zrerrors.h, the run-time library's text for
// other errno values, empty when there is none.
std::wstring systemErrorText(int code);
// systemErrorText of the calling thread's last error (errno, mapped).
std::wstring lastErrorText();
// "Shell error <hex> maybe (<description>)" for the shell file-operation
// codes; systemErrorText for other codes.
std::wstring shellErrorText(int code);
// Names of the set file-attribute bits (low 16 bits) joined by " | ".
std::wstring fileAttributeNames(uint32_t attributes);
// Names of the set file-system flag bits joined by " | ".
std::wstring volumeFlagNames(uint32_t flags);

}  // namespace zr

using zr::fileAttributeNames;
using zr::formatNow;
using zr::formatTime;
using zr::lastErrorText;
using zr::shellErrorText;
using zr::systemErrorText;
using zr::volumeFlagNames;
