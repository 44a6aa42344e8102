#pragma once
// ZrMembershipLookup: what one operation of the local volume (an access
// check) asks of the membership cache. It remembers every answer for its own
// life, so repeated walks through the same parents do not touch the shared
// cache. A lookup of a temporary cache reads the database every time it is asked
// about a new DsId.
//
// Thread safety: one operation on one thread; the cache it reads is shared.

#include <string>
#include <unordered_map>

#include "membershipcache/zrmembershiplist.h"

class ZrDatabase;
class ZrDsId;
class ZrLogger;
class ZrMembershipCache;

class ZrMembershipLookup {
 public:
  ZrMembershipLookup(ZrMembershipCache* cache, ZrDatabase* database, bool tempCache);
  ZrMembershipLookup(const ZrMembershipLookup&) = delete;
  ZrMembershipLookup& operator=(const ZrMembershipLookup&) = delete;
  ~ZrMembershipLookup();

  // The memberships of the record at dsid, never null (empty for a DsId
  // outside every bucket or an absent record). Throws
  // ZrMembershipReadException when the record cannot be read; a failure is
  // not remembered.
  ZrMembershipList getMemberships(const ZrDsId& dsid);

 private:
  ZrMembershipCache* const m_cache;
  ZrDatabase* const m_database;
  const bool m_tempCache;
  ZrLogger* const m_log;
  std::unordered_map<std::wstring, ZrMembershipList> m_memberships;
};
