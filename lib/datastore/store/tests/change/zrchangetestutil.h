#pragma once
// Helpers shared by the change-record tests.

#include <gtest/gtest.h>

#include <string>

#include "record/zrrecord.h"
#include "zrdatastoreobjecttypes.h"

namespace zrtest {

class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

// The record packed and parsed back with validation, as a reader gets it.
inline ZrRecord reparsed(ZrRecord record) {
  record.pack();
  ZrRecord out(ZrRecord::kUnbound);
  out.parse(true, record.buffer());
  return out;
}

// The names of a record's fields, in record order, joined with ",".
inline std::string fieldNames(const ZrRecord& record) {
  std::string names;
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) {
    if (!names.empty()) names += ",";
    names += record.fieldAt(i).getName();
  }
  return names;
}

}  // namespace zrtest
