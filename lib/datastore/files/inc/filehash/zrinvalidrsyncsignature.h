#pragma once
// ZrInvalidRsyncSignature: a signature file that the rsync library could not
// load (damaged, cut short, of an unknown format). It carries no message.
//
// Thread safety: a plain value; any thread.

#include "exception/zrexception.h"

class ZrInvalidRsyncSignature : public ZrException {
 public:
  ZrInvalidRsyncSignature() : ZrException(L"ZrInvalidRsyncSignature") {}
};
