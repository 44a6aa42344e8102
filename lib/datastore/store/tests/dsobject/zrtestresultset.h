#pragma once
// A result set for tests: no session behind it. storeRecord keeps a copy of
// each record it is given (status 0, change id raised), applyRecord keeps the
// records applied. Objects are put in with put().

#include <memory>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrresultset.h"
#include "record/zrrecord.h"
#include "zrdatastoreobjecttypes.h"

namespace zrtest {

class TestRsImpl : public ZrRsImpl {
 public:
  int storeRecord(ZrRecord& record, ZrResponseListener* /*listener*/, int /*flags*/) override {
    stored.push_back(record);
    raiseChangeId(ZrDatastoreObject::readDsId(record), ZrDatastoreObject::readChangeId(record));
    return 0;
  }
  void applyRecord(ZrRecord& record) override { applied.push_back(record); }

  std::vector<ZrRecord> stored;
  std::vector<ZrRecord> applied;
};

struct TestResultSet {
  TestResultSet() {
    zrRegisterDatastoreObjectTypes();
    auto owned = std::make_unique<TestRsImpl>();
    impl = owned.get();
    rs = std::make_unique<ZrResultSet>(std::move(owned));
  }
  // A new object at the DsId taken into the result set.
  ZrDatastoreObject* put(const std::wstring& dsId) {
    auto object = std::make_shared<ZrDatastoreObject>();
    object->setDsId(ZrDsId(dsId));
    return impl->takeObject(object, false);
  }

  TestRsImpl* impl = nullptr;
  std::unique_ptr<ZrResultSet> rs;
};

}  // namespace zrtest
