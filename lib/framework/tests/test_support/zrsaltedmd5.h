#pragma once
// The salted MD5 a stored password hash is checked against, computed here
// independently of the code under test: MD5 of the salt followed by the
// password's UTF-8 text.
//
// Free function without state; any thread may call it.

#include <cstdint>
#include <string>
#include <vector>

namespace zrtest {

std::vector<uint8_t> saltedMd5(const std::vector<uint8_t>& salt, const std::wstring& password);

}  // namespace zrtest
