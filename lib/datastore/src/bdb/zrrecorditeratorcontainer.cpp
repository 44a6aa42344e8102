#include "bdb/zrrecorditeratorcontainer.h"

#include "record/zrrecord.h"

ZrRecordIteratorContainer::~ZrRecordIteratorContainer() = default;

void ZrRecordIteratorContainer::add(std::unique_ptr<ZrRecordIterator> iterator) {
  m_iterators.push_back(std::move(iterator));
  m_current = 0;
}

bool ZrRecordIteratorContainer::nextRecord(std::unique_ptr<ZrRecord>& out) {
  while (m_current < m_iterators.size()) {
    if (m_iterators[m_current]->nextRecord(out)) return true;
    ++m_current;
  }
  return false;
}
