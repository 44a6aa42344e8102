#pragma once
// ZrFsDbEnumListener: the base of listeners that walk the engine records of
// a query one at a time (the database dump, the check for records whose
// files are gone). Each record is counted, loaded into a new ZrFsInfo and
// handed to onFsInfo, which owns it. A record that does not load fails the
// query with its ZrRecordException (counted, not handed over).
//
// Called on the thread running the query; no lock.

#include <cstddef>
#include <memory>

#include "db/zrdatabaselistener.h"

class ZrFsInfo;

class ZrFsDbEnumListener : public ZrDatabaseListener {
 public:
  ZrFsDbEnumListener() = default;
  ~ZrFsDbEnumListener() override;
  ZrFsDbEnumListener(const ZrFsDbEnumListener&) = delete;
  ZrFsDbEnumListener& operator=(const ZrFsDbEnumListener&) = delete;

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) final;
  virtual void onFsInfo(std::unique_ptr<ZrFsInfo> info) = 0;

  // The records seen so far.
  size_t getCount() const { return m_count; }

 private:
  size_t m_count = 0;
};
