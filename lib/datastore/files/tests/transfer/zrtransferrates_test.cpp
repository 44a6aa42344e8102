// The transfer rates record: its layout ("v" as a ten-digit indexed list of
// 64-bit integers ended by a null field, access flags 12) and what loading
// makes of lists that end early, hold something else or are missing.

#include "transfer/zrtransferrates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrvolumerig.h"

namespace zrtransferrates_test {
namespace {

// Checks the stored form of a rates object and how it is read back. The first test saves three
// rates, reads the nested list field by field, then rebuilds the object from the same record
// through the type factory. The second loads hand-written lists and expects the values up to the
// first index that holds no integer.
TEST(ZrTransferRatesTest, SavesEachRateUnderItsIndexThenANullField) {
  zrtest::prepareTypes();
  ZrTransferRates rates;
  rates.setRates({64000, -1, int64_t{1} << 40});
  ZrRecord& record = rates.getRecord();

  EXPECT_EQ(ZrDatastoreObject::readFlags(record), 12u);
  ZrRecord list(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("v").getRecord(list));
  int64_t value = 0;
  ASSERT_TRUE(list.lookupField("0000000000").getInt64(value));
  EXPECT_EQ(value, 64000);
  ASSERT_TRUE(list.lookupField("0000000001").getInt64(value));
  EXPECT_EQ(value, -1);
  ASSERT_TRUE(list.lookupField("0000000002").getInt64(value));
  EXPECT_EQ(value, int64_t{1} << 40);
  // Three rates take the indexes 0 to 2, so the end mark sits at index 3.
  EXPECT_EQ(list.lookupField("0000000003").getType(), ZrValue::kNull);

  std::unique_ptr<ZrDatastoreObject> loaded = ZrDatastoreObject::createFromRecord(&record);
  // The factory returns the base type; the cast succeeds only if the record itself names the rates
  // type.
  auto* typed = dynamic_cast<ZrTransferRates*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getRates(), (std::vector<int64_t>{64000, -1, int64_t{1} << 40}));
}

TEST(ZrTransferRatesTest, LoadingStopsAtTheFirstFieldThatIsNoInteger) {
  zrtest::prepareTypes();
  struct Case {
    const char* name;
    void (*write)(ZrRecord& record);
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"no v", [](ZrRecord&) {}, {}},
      {"v not a record", [](ZrRecord& r) { ZrRecordAccess::setInt64(r, "v", 5, 0); }, {}},
      {"text in the middle",
       [](ZrRecord& r) {
         ZrRecord list;
         list.getField("0000000000").setInt64(7, 0);
         list.getField("0000000001").setString(L"fast", 0);
         list.getField("0000000002").setInt64(9, 0);
         r.getField("v").setRecord(list, 0);
       },
       {7}},
      {"gap in the indexes",
       [](ZrRecord& r) {
         // Index 1 is left out, so reading ends there and the 9 at index 2 is not reached.
         ZrRecord list;
         list.getField("0000000000").setInt64(7, 0);
         list.getField("0000000002").setInt64(9, 0);
         r.getField("v").setRecord(list, 0);
       },
       {7}},
  };
  for (const Case& c : cases) {
    ZrDatastoreObject base;
    ZrRecord record = base.getRecord();
    c.write(record);
    ZrTransferRates rates;
    // The 42 must be gone after load, also in the cases that expect an empty list: a load that
    // returned early without clearing would leave {42} behind.
    rates.setRates({42});
    rates.load(record);
    EXPECT_EQ(rates.getRates(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zrtransferrates_test
