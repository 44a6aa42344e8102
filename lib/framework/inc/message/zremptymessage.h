#pragma once
// ZrEmptyMessage: the registered object type without fields whose record is
// the body of replies built without a body object, of heartbeats and of
// close requests.
//
// Thread safety: none needed; it holds nothing.

#include "object/zrobject.h"

class ZrEmptyMessage : public ZrObject {
 public:
  ZrEmptyMessage() = default;
  ~ZrEmptyMessage() override;
};
