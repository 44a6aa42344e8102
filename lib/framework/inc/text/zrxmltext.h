#pragma once
// XML text helpers: escaping text for XML written by hand, and the one
// process-wide initialisation of the XML library.
//
// xmlEscape is pure and safe on any thread. initializeXmlLibrary runs once
// from a static initialiser before main; calling it again does nothing.

#include <string>
#include <string_view>

namespace zr {

// A copy of the text in which & < > ' and " become &amp; &lt; &gt; &apos; and
// &quot;. Each input character is replaced once; inserted entities are not
// scanned again.
std::wstring xmlEscape(std::wstring_view text);

// Initialises the XML library (locale "en_US") unless that was done already.
// A failure prints "Xerces failed to initialize" on standard output and
// start-up goes on.
void initializeXmlLibrary();

}  // namespace zr

using zr::initializeXmlLibrary;
using zr::xmlEscape;
