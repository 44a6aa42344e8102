#pragma once
// ZrRecordIterator: the interface through which a query run reads its
// candidate records one at a time, whatever their source (a scan of the
// primary database, a range of a secondary index, a chain of ranges). The
// records it yields are candidates only: the caller still tests each one
// against the whole query.
//
// A stored entry that is damaged (bytes that are not a valid record, a page
// that cannot be read) is never handed out: the iterator reports it through
// ZrDamagedRecords, counts it and goes on with the next entry (after an
// unreadable page it ends).
//
// Thread safety: an iterator belongs to the one thread that runs the query.

#include <cstdint>
#include <memory>
#include <string>

class ZrRecord;

class ZrRecordIterator {
 public:
  virtual ~ZrRecordIterator() = default;
  // Puts the next record into out and returns true, or returns false when
  // no record is left.
  virtual bool nextRecord(std::unique_ptr<ZrRecord>& out) = 0;
  // The store that reports of damaged entries name (the database sets it
  // before the first read); nothing by default.
  virtual void setStoreName(const std::wstring& store) { (void)store; }
  // The damaged entries left out so far; 0 by default.
  virtual int64_t damagedCount() const { return 0; }
};
