/*
 * Chains several record iterators into one sequence, drained in the order they were added. The
 * store name is remembered, so it reaches iterators added before or after it was set.
 */
#include "bdb/zrrecorditeratorcontainer.h"

#include "record/zrrecord.h"

ZrRecordIteratorContainer::~ZrRecordIteratorContainer() = default;

void ZrRecordIteratorContainer::add(std::unique_ptr<ZrRecordIterator> iterator) {
  if (!m_store.empty()) iterator->setStoreName(m_store);
  m_iterators.push_back(std::move(iterator));
  // Restarts at the first iterator, so ones already drained are asked again.
  m_current = 0;
}

void ZrRecordIteratorContainer::setStoreName(const std::wstring& store) {
  m_store = store;
  for (const auto& iterator : m_iterators) iterator->setStoreName(store);
}

int64_t ZrRecordIteratorContainer::damagedCount() const {
  int64_t damaged = 0;
  for (const auto& iterator : m_iterators) damaged += iterator->damagedCount();
  return damaged;
}

bool ZrRecordIteratorContainer::nextRecord(std::unique_ptr<ZrRecord>& out) {
  while (m_current < m_iterators.size()) {
    if (m_iterators[m_current]->nextRecord(out)) return true;
    ++m_current;
  }
  return false;
}
