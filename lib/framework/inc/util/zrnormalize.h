#pragma once
// Unicode normalisation (NFC) of file names, through ICU. The sync engine
// normalises local names with it before it compares or stores them.
//
// Pure function; safe on any thread.

#include <cstddef>
#include <string>

namespace zr {

// out becomes the NFC form of the length characters at input. When ICU
// fails, the failure is logged ("framework.unicode") and out becomes the
// input unchanged.
void normalize(std::wstring& out, const wchar_t* input, size_t length);

}  // namespace zr

using zr::normalize;
