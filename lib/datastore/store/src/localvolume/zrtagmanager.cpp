/*
 * Holds a process-wide list of generators, each bound to an object type, and runs those whose type
 * fits a record on that record.
 */
#include "localvolume/zrtagmanager.h"

#include <utility>

#include "platform/zrmutex.h"
#include "record/zrrecord.h"

ZrTagManager& ZrTagManager::instance() {
  static ZrTagManager* const s_manager = new ZrTagManager();  // kept to process exit
  return *s_manager;
}

void ZrTagManager::registerGenerator(const ZrObjectType& type, std::shared_ptr<Generator> generator) {
  ZrWriterLock lock(m_lock);
  m_entries.push_back(Entry{type, std::move(generator)});
}

void ZrTagManager::clear() {
  ZrWriterLock lock(m_lock);
  m_entries.clear();
}

bool ZrTagManager::tagRecord(ZrRecord& record) const {
  ZrReaderLock lock(m_lock);
  bool changed = false;
  for (const Entry& entry : m_entries) {
    // tag() stands left of the ||, so an earlier change cannot short-circuit it and later matching
    // generators still run.
    if (record.getObjectType().isA(entry.type)) changed = entry.generator->tag(record) || changed;
  }
  return changed;
}
