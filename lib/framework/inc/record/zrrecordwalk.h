#pragma once
// ZrRecordWalk: bounds the work of one walk over a record's nested records.
// A record read without validation (as trusted stores are read) may hold
// many fields whose data slots point at one record block, and a record
// stored as binary is a value block that many fields may share; so a few
// kilobytes can stand for exponentially many nested records. Every walk
// (dumps, merge, copy, sync checks, object loading) opens a ZrRecordWalk at
// its entry and calls visit() for each nested record it enters; past the
// walk's budget the visit throws the record exception ("invalid record: too
// many nested records"). The budget is one nested record per byte of the
// buffer the walk started in, and at least kMinBudget: a real record tree
// spends dozens of bytes on each nested record.
//
// A walk opened while another is under way on the thread (a dump logged in
// the middle of a merge) joins it and counts against its budget. How deep a
// walk goes is bounded separately by each walker, with ZrRecord::checkLevel.
//
// Thread safety: the state is the calling thread's own.

#include <cstdint>

class ZrRecord;
class ZrRecordField;

class ZrRecordWalk {
 public:
  static constexpr uint64_t kMinBudget = 4096;

  // Starts a walk over the record's nested records, or joins the one under way.
  explicit ZrRecordWalk(const ZrRecord& record);
  // The same for the records below the field.
  explicit ZrRecordWalk(const ZrRecordField& field);
  ~ZrRecordWalk();
  ZrRecordWalk(const ZrRecordWalk&) = delete;
  ZrRecordWalk& operator=(const ZrRecordWalk&) = delete;

  // Counts one nested record entered by the walk under way (nothing without
  // one); throws the record exception beyond the walk's budget.
  static void visit();

 private:
  void start(uint64_t bufferSize);
};
