#pragma once
// XML text helpers: escaping text for XML written by hand.
//
// xmlEscape is pure and safe on any thread.

#include <string>
#include <string_view>

namespace zr {

// A copy of the text in which & < > ' and " become &amp; &lt; &gt; &apos; and
// &quot;. Each input character is replaced once; inserted entities are not
// scanned again.
std::wstring xmlEscape(std::wstring_view text);

}  // namespace zr

using zr::xmlEscape;
