#pragma once
// ZrBdbFieldIndexT: an index of the records of one type (the trait's, with
// its subtypes) by the value of one field (the trait's), for queries that
// ask for that value. Records of other types and records without the field
// are not indexed. It serves a query whose every test is on that type (or
// a subtype) and compares exactly that field for equality, one key range
// per test.
//
// The volume database keeps two: "mon_tmp" (ZrBdbTempMonitoredIndexTrait)
// and "over_quota" (ZrBdbOverQuotaIndexTrait) of file records.
//
// Thread safety: as ZrBdbIndex.

#include <db_cxx.h>

#include <memory>
#include <string>

#include "bdb/zrbdbfieldindextraits.h"
#include "bdb/zrbdbfieldrecorditeratort.h"
#include "bdb/zrbdbindex.h"
#include "bdb/zrrecorditeratorcontainer.h"
#include "log/zrlog.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"

template <class Trait, class T>
class ZrBdbFieldIndexT : public ZrBdbIndex {
 public:
  using RecordIterator = ZrBdbFieldRecordIteratorT<Trait, T>;

  explicit ZrBdbFieldIndexT(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbFieldIndexT() override = default;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override {
    if (query.getTestSpecCount() == 0) return false;
    ZrQuery::TestSpecIterator specs(query);
    const ZrQuery::TestSpec* spec = nullptr;
    while (specs.next(spec)) {
      if (!spec->getType().isA(Trait::kRecordType)) return false;
      const auto* equal = dynamic_cast<const ZrEqualOp*>(spec->getTestOp());
      T value{};
      if (!equal || equal->getFieldName() != Trait::kField ||
          !ZrBdbFieldValue<T>::fromValue(equal->getValue(), value)) {
        return false;
      }
    }
    auto container = std::make_unique<ZrRecordIteratorContainer>();
    ZrQuery::TestSpecIterator again(query);
    while (again.next(spec)) {
      std::unique_ptr<ZrEqualOp> test(static_cast<ZrEqualOp*>(spec->getTestOp()->clone().release()));
      container->add(std::make_unique<RecordIterator>(std::move(test), newCursor()));
    }
    out = std::move(container);
    return true;
  }

 protected:
  int extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) override {
    const std::unique_ptr<ZrRecord> record = plainRecord(data);
    T value{};
    if (!record->getObjectType().isA(Trait::kRecordType) || !ZrBdbFieldValue<T>::read(*record, Trait::kField, value)) {
      return DB_DONOTINDEX;
    }
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           L"scallback: indexing field " << Trait::kFieldName << L" with unique value "
                                         << ZrBdbFieldValue<T>::printable(value));
    ZrBdbFieldValue<T>::encode(static_cast<ZrDbt&>(result), value);
    return 0;
  }
};

using ZrBdbTempMonitoredIndex = ZrBdbFieldIndexT<ZrBdbTempMonitoredIndexTrait, bool>;
using ZrBdbOverQuotaIndex = ZrBdbFieldIndexT<ZrBdbOverQuotaIndexTrait, bool>;
