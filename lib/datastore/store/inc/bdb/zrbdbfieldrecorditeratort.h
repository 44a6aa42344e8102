#pragma once
// ZrBdbFieldRecordIteratorT: the iterator of a field index
// (ZrBdbFieldIndexT): it reads the records whose field equals the value of
// one equality test of the query, the key range of that value. It owns a
// copy of the test.
//
// Thread safety: as ZrBdbRecordIterator.

#include <memory>
#include <sstream>

#include "bdb/zrbdbfieldindextraits.h"
#include "bdb/zrbdbrecorditerator.h"
#include "log/zrlog.h"
#include "query/zrcompop.h"
#include "text/zrunicode.h"

template <class Trait, class T>
class ZrBdbFieldRecordIteratorT : public ZrBdbRecordIterator {
 public:
  ZrBdbFieldRecordIteratorT(std::unique_ptr<ZrEqualOp> test, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(std::wstring(L"ZrBdbFieldRecordIteratorT<") + Trait::kFieldName + L">",
                            /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_test(std::move(test)) {}

  void getStartKey(ZrDbt& key) override {
    const T value = compareValue();
    ZrBdbFieldValue<T>::encode(key, value);
    ZR_LOG(logger(), ZR_LOG_DEBUG2, self() << L" getStartKey: " << ZrBdbFieldValue<T>::printable(value));
  }

  bool shouldStop(const Dbt& key) override {
    const T value = ZrBdbFieldValue<T>::decode(key);
    bool valid = false;
    const bool equal = m_test->compare(ZrValue(value), valid) && valid;
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           self() << L" shouldStop: value=" << ZrBdbFieldValue<T>::printable(value) << L" compval="
                  << ZrBdbFieldValue<T>::printable(compareValue()) << L" shouldStop=" << (equal ? 0 : 1));
    return !equal;
  }

 private:
  T compareValue() const {
    T value{};
    ZrBdbFieldValue<T>::fromValue(m_test->getValue(), value);
    return value;
  }

  std::unique_ptr<ZrEqualOp> m_test;
};
