#pragma once
// ZrRecordIterator: the interface through which a query run reads its
// candidate records one at a time, whatever their source (a scan of the
// primary database, a range of a secondary index, a chain of ranges). The
// records it yields are candidates only: the caller still tests each one
// against the whole query.
//
// Thread safety: an iterator belongs to the one thread that runs the query.

#include <memory>

class ZrRecord;

class ZrRecordIterator {
 public:
  virtual ~ZrRecordIterator() = default;
  // Puts the next record into out and returns true, or returns false when
  // no record is left.
  virtual bool nextRecord(std::unique_ptr<ZrRecord>& out) = 0;
};
