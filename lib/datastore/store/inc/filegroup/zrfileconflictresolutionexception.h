#pragma once
// ZrFileConflictResolutionException: a file group's competing head versions
// could not be resolved into one head (ZrFileGroup::resolveConflicts). It
// carries copies of the group as stored and of the group being saved, for
// whoever reports the failed save.
//
// Thread safety: a value; copies may go to any thread.

#include <string>
#include <utility>

#include "exception/zrexception.h"
#include "record/zrrecord.h"

class ZrFileConflictResolutionException : public ZrDatastoreException {
 public:
  ZrFileConflictResolutionException(std::wstring message, const ZrRecord& stored, const ZrRecord& saved)
      : ZrDatastoreException(L"ZrFileConflictResolutionExeption", std::move(message)),
        m_stored(stored),
        m_saved(saved) {}

  const ZrRecord& getStoredRecord() const { return m_stored; }
  const ZrRecord& getSavedRecord() const { return m_saved; }

 private:
  ZrRecord m_stored;
  ZrRecord m_saved;
};
