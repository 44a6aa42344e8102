#pragma once
// ZrLocalVolumeDbListener: takes the results of one query execution of the
// local volume from the database and hands each record, counted, to the
// volume's per-result step (ZrLocalVolumeQueries::handleDBQueryResult) with
// the caller's token, the ACLs loaded for the execution and the execution's
// membership lookup.
//
// Thread safety: built on the stack of one execution and used on its thread.

#include <cstdint>
#include <memory>

#include "db/zrdatabaselistener.h"
#include "login/zrauthtoken.h"

class ZrAcl;
class ZrDsId;
class ZrLocalVolumeQueries;
class ZrMembershipLookup;

class ZrLocalVolumeDbListener : public ZrDatabaseListener {
 public:
  // The ACLs (either may be null) and the lookup must outlive the listener.
  ZrLocalVolumeDbListener(ZrLocalVolumeQueries& queries, const ZrAuthToken& token, const ZrAcl* requesterAcl,
                          const ZrAcl* publicAcl, ZrMembershipLookup& lookup);

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;
  void handleRecordWithPath(ZrQuery* query, std::unique_ptr<ZrRecord> record, const ZrDsId& path) override;

  // The records the database delivered.
  int32_t getResultCount() const { return m_count; }

 private:
  ZrLocalVolumeQueries& m_queries;
  const ZrAuthToken m_token;
  const ZrAcl* const m_requesterAcl;
  const ZrAcl* const m_publicAcl;
  ZrMembershipLookup& m_lookup;
  int32_t m_count = 0;
};
