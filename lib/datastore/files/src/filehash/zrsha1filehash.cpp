#include "filehash/zrsha1filehash.h"

ZrSHA1FileHash::~ZrSHA1FileHash() = default;

std::wstring ZrSHA1FileHash::getHeaderName() const { return L"X-Pellucrow-SHA-1"; }

std::wstring ZrSHA1FileHash::getAlgorithmName() const { return L"sha1"; }
