#pragma once
// ZrMembershipLookup: what one operation of the local volume (an access
// check) asks of the membership cache. It remembers every answer for its own
// life, so repeated walks through the same parents do not touch the shared
// cache. A lookup of a temporary cache reads the database every time it is asked
// about a new DsId.
//
// It also carries three memo tables that the local volume's ACL walks fill
// for the lookup's life (permission results, access change ids, revoked
// change ids), keyed by text the walks make; they start empty.
//
// Thread safety: one operation on one thread; the cache it reads is shared.

#include <cstdint>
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

  // Memo tables of the ACL walks.
  using PermissionMemo = std::unordered_map<std::wstring, bool>;
  using ChidMemo = std::unordered_map<std::wstring, int64_t>;
  PermissionMemo& permissionMemo() { return m_permissionMemo; }
  ChidMemo& accessChidMemo() { return m_accessChidMemo; }
  ChidMemo& revokedChidMemo() { return m_revokedChidMemo; }

 private:
  ZrMembershipCache* const m_cache;
  ZrDatabase* const m_database;
  const bool m_tempCache;
  ZrLogger* const m_log;
  std::unordered_map<std::wstring, ZrMembershipList> m_memberships;
  PermissionMemo m_permissionMemo;
  ChidMemo m_accessChidMemo;
  ChidMemo m_revokedChidMemo;
};
