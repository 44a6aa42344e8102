#pragma once
// ZrRecordIteratorContainer: several record iterators read one after the
// other, in the order they were added, as one iterator. An index that
// serves a query through several key ranges (one per test) hands out one of
// these.
//
// Thread safety: as ZrRecordIterator (one thread).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrrecorditerator.h"

class ZrRecordIteratorContainer : public ZrRecordIterator {
 public:
  ZrRecordIteratorContainer() = default;
  ~ZrRecordIteratorContainer() override;
  ZrRecordIteratorContainer(const ZrRecordIteratorContainer&) = delete;
  ZrRecordIteratorContainer& operator=(const ZrRecordIteratorContainer&) = delete;

  // Takes the iterator and appends it; reading starts again at the first.
  void add(std::unique_ptr<ZrRecordIterator> iterator);
  size_t size() const { return m_iterators.size(); }

  // The current iterator's next record; an exhausted iterator passes the
  // turn to the next one. False once the last one is exhausted.
  bool nextRecord(std::unique_ptr<ZrRecord>& out) override;
  // Passed to every iterator, those added later included.
  void setStoreName(const std::wstring& store) override;
  // The sum over the iterators.
  int64_t damagedCount() const override;

 private:
  std::vector<std::unique_ptr<ZrRecordIterator>> m_iterators;
  size_t m_current = 0;
  std::wstring m_store;
};
