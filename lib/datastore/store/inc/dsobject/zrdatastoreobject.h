#pragma once
// ZrDatastoreObject: the base of every object that lives at a DsId in a
// datastore volume. It adds to ZrObject the fields every stored object has
// (DsId "p", name "dn", change id "ch", deleted "d", access flags "f",
// creation stamps, sync priority ...) and its membership map "vm": the
// object's places in reference vectors. It caches the record it was loaded
// from or last saved into, and offers static operations that read or write
// the common fields directly in a record.
//
// Copying moves the cached record and the attached object to the copy (the
// source is left without them); everything else, the result-set link
// included, is copied.
//
// Thread safety: none; an object belongs to one thread at a time. Objects
// held by a result set are shared under the result set's lock.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrrefvectormembership.h"
#include "object/zrobject.h"

class ZrRecord;
class ZrResultSet;

class ZrDatastoreObject : public ZrObject {
 public:
  static constexpr uint32_t kDefaultAccessFlags = 15;
  static constexpr uint32_t kReadAccessFlag = 4;
  static constexpr uint32_t kWriteAccessFlag = 8;
  static constexpr uint32_t kDefaultSyncPriority = 2000;
  static constexpr uint32_t kNoCreator = 0xFFFFFFFFu;

  ZrDatastoreObject();
  // Moves the cached record and the attached object out of other.
  ZrDatastoreObject(const ZrDatastoreObject& other);
  ZrDatastoreObject& operator=(const ZrDatastoreObject& other);
  ~ZrDatastoreObject() override;

  // The record becomes the cached record; the object is loaded from it.
  void loadOwned(std::unique_ptr<ZrRecord> record) override;
  void exchange(ZrRecordExchange& exchange) override;

  // Saves the object into its cached record (created empty on first use) and
  // returns it; the object keeps owning it.
  ZrRecord& getRecord();
  // getRecord, then hands the cached record over.
  std::unique_ptr<ZrRecord> releaseRecord();
  // A new object of the same class loaded from a copy of getRecord().
  std::unique_ptr<ZrDatastoreObject> clone();
  // Null for a null record or a record of a class that is not a datastore
  // object; else a new object holding a copy of the record (loadOwned).
  static std::unique_ptr<ZrDatastoreObject> createFromRecord(const ZrRecord* record);
  static std::unique_ptr<ZrDatastoreObject> createFromRecord(std::unique_ptr<ZrRecord> record);

  // -1 for an empty DsId, else the DsId's bucket.
  int32_t getBucketId() const;

  const ZrDsId& getDsId() const { return m_dsId; }
  void setDsId(const ZrDsId& dsId) { m_dsId = dsId; }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  int64_t getChangeId() const { return m_changeId; }
  void setChangeId(int64_t changeId) { m_changeId = changeId; }
  bool isDeleted() const { return m_deleted; }
  void setDeletedFlag(bool deleted) { m_deleted = deleted; }
  ZrResultSet* getResultSet() const { return m_resultSet; }
  void setResultSet(ZrResultSet* resultSet) { m_resultSet = resultSet; }
  int64_t getRsch() const { return m_rsch; }
  void setRsch(int64_t rsch) { m_rsch = rsch; }
  int64_t getClch() const { return m_clch; }
  void setClch(int64_t clch) { m_clch = clch; }
  int64_t getCreationTime() const { return m_creationTime; }
  void setCreationTime(int64_t seconds) { m_creationTime = seconds; }
  uint32_t getAccessFlags() const { return m_accessFlags; }
  void setAccessFlags(uint32_t flags) { m_accessFlags = flags; }
  bool isFullySynced() const { return m_fullySynced; }
  void setFullySynced(bool synced) { m_fullySynced = synced; }
  uint32_t getCreator() const { return m_creator; }
  void setCreator(uint32_t userId) { m_creator = userId; }
  const std::wstring& getCreatingAgent() const { return m_creatingAgent; }
  void setCreatingAgent(const std::wstring& agent) { m_creatingAgent = agent; }
  uint32_t getSyncPriority() const { return m_syncPriority; }
  void setSyncPriority(uint32_t priority) { m_syncPriority = priority; }
  uint32_t getDeleteFlags() const { return m_deleteFlags; }
  void setDeleteFlags(uint32_t flags) { m_deleteFlags = flags; }
  ZrObject* getAttachedObject() const { return m_attached.get(); }
  void setAttachedObject(std::unique_ptr<ZrObject> object) { m_attached = std::move(object); }
  bool hasCachedRecord() const { return m_record != nullptr; }

  // ---- Memberships (the "vm" map) ----
  const ZrMembershipMap& getMemberships() const { return m_memberships; }
  ZrMembershipMap& getMemberships() { return m_memberships; }
  // The first membership in key order of the owner and name (an empty owner
  // or name matches any), removed ones only when asked; null when none.
  ZrRefVectorMembership* findMembership(const ZrDsId& owner, const std::wstring& vectorName, bool includeRemoved);
  const ZrRefVectorMembership* findMembership(const ZrDsId& owner, const std::wstring& vectorName,
                                              bool includeRemoved) const;
  // Inserts or updates the membership under its key; clears removed and the
  // bookkeeping ids and time, keeps the orphan flag of an existing entry.
  void addMembership(const std::wstring& vectorName, const ZrDsId& owner, uint32_t rank, bool singleEntry);
  // Marks the memberships of the owner and name (empty: any) removed; a
  // single-entry one is also recorded under its full key. Nothing is erased.
  void removeMembership(const ZrDsId& owner, const std::wstring& vectorName);
  // The same on any membership map.
  static void removeMembership(ZrMembershipMap& map, const ZrDsId& owner, const std::wstring& vectorName);

  // ---- Common fields read or written directly in a record ----
  // "p": throws ZrRecordException "field lookup failed: p" when missing or not a path.
  static ZrDsId readDsId(const ZrRecord& record);
  static ZrDsId readDsIdIfPresent(const ZrRecord& record, bool& ok);
  static void writeDsId(ZrRecord& record, const ZrDsId& dsId);
  // "ch": throws like readDsId; the ok form reports instead (0 when not found).
  static int64_t readChangeId(const ZrRecord& record);
  static int64_t readChangeId(const ZrRecord& record, bool& ok);
  static void writeChangeId(ZrRecord& record, int64_t changeId);
  // "d": throws like readDsId.
  static bool readDeleted(const ZrRecord& record);
  static void setDeleted(ZrRecord& record);
  // Defaults when missing or of another kind: "f" 15, "rsch" 0, "df" 0.
  static uint32_t readFlags(const ZrRecord& record);
  static int64_t readRsch(const ZrRecord& record);
  static uint32_t readDf(const ZrRecord& record);
  // Conditional setters (a missing field is created only for a non-default value).
  static void writeRsch(ZrRecord& record, int64_t rsch);
  static void writeClch(ZrRecord& record, int64_t clch);
  static void writeCr(ZrRecord& record, uint32_t creator);
  static void writeFs(ZrRecord& record, bool fullySynced);
  static void writeCa(ZrRecord& record, const std::wstring& agent);
  // "vm": status 0; 1 (not a nested record, or an entry failed) or 2
  // (missing), both with an empty map.
  static int readMemberships(const ZrRecord& record, ZrMembershipMap& map);
  // Writes the map when the field exists or the map is not empty; entries
  // gone from the map are kept as null fields.
  static void writeMemberships(ZrRecord& record, const ZrMembershipMap& map);
  static void removeMembershipFromRecord(ZrRecord& record, const ZrDsId& owner, const std::wstring& vectorName);
  // Inserts the membership only when its key is new; true when it did.
  static bool addMembershipToRecord(ZrRecord& record, const ZrRefVectorMembership& membership);

 private:
  ZrDsId m_dsId;
  std::wstring m_name;
  int64_t m_changeId = 0;
  bool m_deleted = false;
  ZrMembershipMap m_memberships;
  ZrResultSet* m_resultSet = nullptr;
  mutable std::unique_ptr<ZrRecord> m_record;
  int64_t m_rsch = 0;
  int64_t m_clch = 0;
  int64_t m_creationTime = 0;
  uint32_t m_accessFlags = kDefaultAccessFlags;
  bool m_fullySynced = false;
  mutable std::unique_ptr<ZrObject> m_attached;
  uint32_t m_creator = kNoCreator;
  std::wstring m_creatingAgent;
  uint32_t m_syncPriority = kDefaultSyncPriority;
  uint32_t m_deleteFlags = 0;
};

// "null" for a null pointer, else the object's record (getRecord) printed.
std::wostream& operator<<(std::wostream& os, ZrDatastoreObject* object);
