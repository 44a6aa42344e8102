/*
 * Passes each record found by a query run to the query layer along with the token, ACLs and lookup
 * given at construction; the ACLs and the lookup must outlive the run. Records are counted before
 * the access check, so the result count includes rows the requester may not read.
 */
#include "localvolume/zrlocalvolumedblistener.h"

#include <utility>

#include "localvolume/zrlocalvolumequeries.h"
#include "record/zrrecord.h"

ZrLocalVolumeDbListener::ZrLocalVolumeDbListener(ZrLocalVolumeQueries& queries, const ZrAuthToken& token,
                                                 const ZrAcl* requesterAcl, const ZrAcl* publicAcl,
                                                 ZrMembershipLookup& lookup)
    : m_queries(queries), m_token(token), m_requesterAcl(requesterAcl), m_publicAcl(publicAcl), m_lookup(lookup) {}

void ZrLocalVolumeDbListener::handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) {
  ++m_count;
  m_queries.handleDBQueryResult(*query, m_token, std::move(record), m_requesterAcl, m_publicAcl, m_lookup);
}

void ZrLocalVolumeDbListener::handleRecordWithPath(ZrQuery* query, std::unique_ptr<ZrRecord> record,
                                                   const ZrDsId& path) {
  ++m_count;
  m_queries.handleDBQueryResult(*query, m_token, std::move(record), m_requesterAcl, m_publicAcl, m_lookup, &path);
}
