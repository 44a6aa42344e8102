#pragma once
// ZrSingleResultDbListener: keeps the first record a query execution
// delivers and discards the later ones (getObjectWithTest asks for one).
//
// Thread safety: one execution at a time, on its thread.

#include <memory>

#include "db/zrdatabaselistener.h"
#include "record/zrrecord.h"

class ZrLogger;

class ZrSingleResultDbListener : public ZrDatabaseListener {
 public:
  ZrSingleResultDbListener();
  ~ZrSingleResultDbListener() override;

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

  // The first record; null when none came. The caller takes it.
  std::unique_ptr<ZrRecord> takeRecord() { return std::move(m_record); }

 private:
  ZrLogger* const m_log;
  std::unique_ptr<ZrRecord> m_record;
};
