#pragma once
// Shared pieces of the access-list and collection tests: registering the
// object types they build records of, and a round trip through packed bytes.

#include <gtest/gtest.h>

#include <memory>

#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"

namespace zrtest {

void registerAclTypes();

// Saves the object into a fresh record, packs it, parses the bytes with
// validation and builds a new object of the record's type from them.
inline std::unique_ptr<ZrObject> roundTrip(ZrObject& object, ZrRecord* parsedOut = nullptr) {
  ZrRecord record;
  object.save(record);
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  std::unique_ptr<ZrObject> loaded = ZrObjectManager::instance().createFromRecord(parsed);
  if (parsedOut != nullptr) *parsedOut = parsed;
  return loaded;
}

// Packs and re-parses a record in place.
inline void repack(ZrRecord& record) {
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  record = parsed;
}

}  // namespace zrtest
