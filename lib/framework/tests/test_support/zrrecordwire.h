#pragma once
// What the record tests of every library check objects with: the record an
// object becomes on the wire (saved, packed and parsed back with
// validation, as a receiver sees it), and the bytes of a binary value.
//
// Free functions without state; any thread may call them.

#include <cstdint>
#include <vector>

#include "object/zrobject.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"

namespace zrtest {

inline ZrRecord onTheWire(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  return parsed;
}

inline std::vector<uint8_t> bytesOf(const ZrValue& value) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  value.getBinary(bytes, length);
  return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace zrtest
