#pragma once
// ZrVolumeException: what a volume throws when it cannot carry out an
// operation (the local volume and the remote volume alike).

#include <string>
#include <utility>

#include "exception/zrexception.h"

class ZrVolumeException : public ZrDatastoreException {
 public:
  explicit ZrVolumeException(std::wstring message) : ZrDatastoreException(L"ZrVolumeException", std::move(message)) {}
};
