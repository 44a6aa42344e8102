#pragma once
// ZrTagManager: the process-wide list of tag generators that a server
// volume runs over every record it saves. A generator is registered for an
// object type and tags records of that type or a derived one in place (for
// example adding search tags). The list is empty until a component
// registers a generator.
//
// Thread safety: generators are registered and records tagged from any
// thread; the list is read under a shared lock, so a generator must not
// register others while it tags.

#include <memory>
#include <vector>

#include "platform/zrmutex.h"
#include "record/zrobjecttype.h"

class ZrRecord;

class ZrTagManager {
 public:
  class Generator {
   public:
    virtual ~Generator() = default;
    // Tags the record in place; true when it changed it.
    virtual bool tag(ZrRecord& record) = 0;
  };

  // The process's manager, created on first use.
  static ZrTagManager& instance();

  ZrTagManager() = default;
  ZrTagManager(const ZrTagManager&) = delete;
  ZrTagManager& operator=(const ZrTagManager&) = delete;

  void registerGenerator(const ZrObjectType& type, std::shared_ptr<Generator> generator);
  // Drops every generator (tools and tests).
  void clear();
  // Runs every generator registered for the record's type or a base type,
  // in registration order; true when any changed the record. A generator's
  // exception propagates.
  bool tagRecord(ZrRecord& record) const;

 private:
  struct Entry {
    ZrObjectType type;
    std::shared_ptr<Generator> generator;
  };
  mutable ZrSharedMutex m_lock;  // guards m_entries
  std::vector<Entry> m_entries ZR_GUARDED_BY(m_lock);
};
