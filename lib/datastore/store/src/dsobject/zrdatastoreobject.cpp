#include "dsobject/zrdatastoreobject.h"

#include <ostream>
#include <utility>

#include "dsobject/zrobjectmap.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* dsoLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.datastore_object");
  return logger;
}

[[noreturn]] void throwLookupFailed(const char* name) {
  ZR_THROW(dsoLog(), ZrRecordException(ZR_MSG(L"field lookup failed: " << name)));
}

constexpr uint8_t kKeep = ZrRecordAccess::kKeepFlags;

}  // namespace

ZrDatastoreObject::ZrDatastoreObject() = default;

ZrDatastoreObject::ZrDatastoreObject(const ZrDatastoreObject& other)
    : ZrObject(other),
      m_dsId(other.m_dsId),
      m_name(other.m_name),
      m_changeId(other.m_changeId),
      m_deleted(other.m_deleted),
      m_memberships(other.m_memberships),
      m_resultSet(other.m_resultSet),
      m_record(std::move(other.m_record)),
      m_rsch(other.m_rsch),
      m_clch(other.m_clch),
      m_creationTime(other.m_creationTime),
      m_accessFlags(other.m_accessFlags),
      m_fullySynced(other.m_fullySynced),
      m_attached(std::move(other.m_attached)),
      m_creator(other.m_creator),
      m_creatingAgent(other.m_creatingAgent),
      m_syncPriority(other.m_syncPriority),
      m_deleteFlags(other.m_deleteFlags) {}

ZrDatastoreObject& ZrDatastoreObject::operator=(const ZrDatastoreObject& other) {
  if (this == &other) return *this;
  ZrObject::operator=(other);
  m_dsId = other.m_dsId;
  m_name = other.m_name;
  m_changeId = other.m_changeId;
  m_deleted = other.m_deleted;
  m_memberships = other.m_memberships;
  m_resultSet = other.m_resultSet;
  m_record = std::move(other.m_record);
  m_rsch = other.m_rsch;
  m_clch = other.m_clch;
  m_creationTime = other.m_creationTime;
  m_accessFlags = other.m_accessFlags;
  m_fullySynced = other.m_fullySynced;
  m_attached = std::move(other.m_attached);
  m_creator = other.m_creator;
  m_creatingAgent = other.m_creatingAgent;
  m_syncPriority = other.m_syncPriority;
  m_deleteFlags = other.m_deleteFlags;
  return *this;
}

ZrDatastoreObject::~ZrDatastoreObject() = default;

void ZrDatastoreObject::loadOwned(std::unique_ptr<ZrRecord> record) {
  m_record = std::move(record);
  if (m_record) load(*m_record);
}

void ZrDatastoreObject::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "p", m_dsId);
  exchangeStringField(ex, "dn", m_name);
  exchangeInt64Field(ex, "ch", m_changeId);
  exchangeBoolField(ex, "d", m_deleted);
  if (ex.isLoading()) {
    // An unreadable map leaves the object without memberships; no error.
    readMemberships(ex.record(), m_memberships);
  } else {
    writeMemberships(ex.record(), m_memberships);
  }
  exchangeInt64FieldWithDefault(ex, "rsch", m_rsch, 0, ZrRecordField::kLocal);
  exchangeInt64FieldWithDefault(ex, "clch", m_clch, 0, ZrRecordField::kLocal | ZrRecordField::kManuallyResolved);
  exchangeInt64FieldWithDefault(ex, "tc", m_creationTime, 0, ZrRecordField::kLocal);
  exchangeInt32FieldWithDefault(ex, "f", m_accessFlags, kDefaultAccessFlags, kKeep);
  exchangeInt32FieldWithDefault(ex, "cr", m_creator, kNoCreator, kKeep);
  exchangeStringFieldWithDefault(ex, "ca", m_creatingAgent, kKeep);
  exchangeBoolFieldWithDefault(ex, "fs", m_fullySynced, false, ZrRecordField::kLocal);
  exchangeInt32FieldWithDefault(ex, "sp", m_syncPriority, kDefaultSyncPriority, kKeep);
  exchangeInt32FieldWithDefault(ex, "df", m_deleteFlags, 0, kKeep);
}

ZrRecord& ZrDatastoreObject::getRecord() {
  if (!m_record) m_record = std::make_unique<ZrRecord>();
  save(*m_record);
  return *m_record;
}

std::unique_ptr<ZrRecord> ZrDatastoreObject::releaseRecord() {
  getRecord();
  return std::move(m_record);
}

std::unique_ptr<ZrDatastoreObject> ZrDatastoreObject::clone() {
  auto copy = std::make_unique<ZrRecord>(getRecord());
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(*copy);
  auto* typed = dynamic_cast<ZrDatastoreObject*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  std::unique_ptr<ZrDatastoreObject> result(typed);
  result->loadOwned(std::move(copy));
  return result;
}

std::unique_ptr<ZrDatastoreObject> ZrDatastoreObject::createFromRecord(const ZrRecord* record) {
  if (record == nullptr) return nullptr;
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createObject(record->getObjectType());
  auto* typed = dynamic_cast<ZrDatastoreObject*>(object.get());
  if (typed == nullptr) return nullptr;  // deleted with `object`
  object.release();
  std::unique_ptr<ZrDatastoreObject> result(typed);
  result->loadOwned(std::make_unique<ZrRecord>(*record));
  return result;
}

std::unique_ptr<ZrDatastoreObject> ZrDatastoreObject::createFromRecord(std::unique_ptr<ZrRecord> record) {
  return createFromRecord(record.get());
}

int32_t ZrDatastoreObject::getBucketId() const {
  if (m_dsId.getPath().empty()) return -1;
  return m_dsId.getBucketId();
}

// ---- Memberships ----

ZrRefVectorMembership* ZrDatastoreObject::findMembership(const ZrDsId& owner, const std::wstring& vectorName,
                                                         bool includeRemoved) {
  for (auto& [key, membership] : m_memberships) {
    if (!owner.isEmpty() && membership.getOwner() != owner) continue;
    if (!vectorName.empty() && membership.getVectorName() != vectorName) continue;
    if (!includeRemoved && membership.isRemoved()) continue;
    return &membership;
  }
  return nullptr;
}

const ZrRefVectorMembership* ZrDatastoreObject::findMembership(const ZrDsId& owner, const std::wstring& vectorName,
                                                               bool includeRemoved) const {
  return const_cast<ZrDatastoreObject*>(this)->findMembership(owner, vectorName, includeRemoved);
}

void ZrDatastoreObject::addMembership(const std::wstring& vectorName, const ZrDsId& owner, uint32_t rank,
                                      bool singleEntry) {
  const std::wstring key = ZrRefVectorMembership::membershipKey(vectorName, owner, singleEntry);
  ZrRefVectorMembership& membership = m_memberships[key];
  membership.setOwner(owner);
  membership.setVectorName(vectorName);
  membership.setRank(rank);
  membership.setSingleEntry(singleEntry);
  membership.setRemoved(false);
  membership.setRemovalChangeId(0);
  membership.setAdditionChangeId(0);
  membership.setAdditionTime(0);
}

void ZrDatastoreObject::removeMembership(const ZrDsId& owner, const std::wstring& vectorName) {
  removeMembership(m_memberships, owner, vectorName);
}

void ZrDatastoreObject::removeMembership(ZrMembershipMap& map, const ZrDsId& owner, const std::wstring& vectorName) {
  std::vector<ZrRefVectorMembership> fullKeyCopies;
  for (auto& [key, membership] : map) {
    if (!owner.isEmpty() && membership.getOwner() != owner) continue;
    if (!vectorName.empty() && membership.getVectorName() != vectorName) continue;
    membership.setRemoved(true);
    membership.setRemovalChangeId(0);
    membership.setOrphan(false);
    if (membership.isSingleEntry()) {
      ZrRefVectorMembership copy(membership);
      copy.setSingleEntry(false);
      fullKeyCopies.push_back(std::move(copy));
    }
  }
  // Inserted after the walk so the walk does not meet its own copies.
  for (ZrRefVectorMembership& copy : fullKeyCopies) {
    const std::wstring key = copy.getKey();
    map.insert_or_assign(key, std::move(copy));
  }
}

// ---- Record operations ----

ZrDsId ZrDatastoreObject::readDsId(const ZrRecord& record) {
  bool ok = false;
  ZrDsId dsId = readDsIdIfPresent(record, ok);
  if (!ok) throwLookupFailed("p");
  return dsId;
}

ZrDsId ZrDatastoreObject::readDsIdIfPresent(const ZrRecord& record, bool& ok) {
  ZrPath path;
  ok = ZrRecordAccess::getPath(record, "p", path) == ZrRecordAccess::kFound;
  if (!ok) return ZrDsId();
  return ZrDsId(std::move(path));
}

void ZrDatastoreObject::writeDsId(ZrRecord& record, const ZrDsId& dsId) {
  ZrRecordAccess::setPath(record, "p", dsId, kKeep);
}

int64_t ZrDatastoreObject::readChangeId(const ZrRecord& record) {
  bool ok = false;
  const int64_t changeId = readChangeId(record, ok);
  if (!ok) throwLookupFailed("ch");
  return changeId;
}

int64_t ZrDatastoreObject::readChangeId(const ZrRecord& record, bool& ok) {
  int64_t changeId = 0;
  ok = ZrRecordAccess::getInt64(record, "ch", changeId) == ZrRecordAccess::kFound;
  return ok ? changeId : 0;
}

void ZrDatastoreObject::writeChangeId(ZrRecord& record, int64_t changeId) {
  ZrRecordAccess::setInt64(record, "ch", changeId, kKeep);
}

bool ZrDatastoreObject::readDeleted(const ZrRecord& record) {
  bool deleted = false;
  if (ZrRecordAccess::getBool(record, "d", deleted) != ZrRecordAccess::kFound) throwLookupFailed("d");
  return deleted;
}

void ZrDatastoreObject::setDeleted(ZrRecord& record) { ZrRecordAccess::setBool(record, "d", true, kKeep); }

uint32_t ZrDatastoreObject::readFlags(const ZrRecord& record) {
  uint32_t flags = 0;
  if (ZrRecordAccess::getInt32(record, "f", flags) != ZrRecordAccess::kFound) return kDefaultAccessFlags;
  return flags;
}

int64_t ZrDatastoreObject::readRsch(const ZrRecord& record) {
  int64_t value = 0;
  if (ZrRecordAccess::getInt64(record, "rsch", value) != ZrRecordAccess::kFound) return 0;
  return value;
}

uint32_t ZrDatastoreObject::readDf(const ZrRecord& record) {
  uint32_t value = 0;
  if (ZrRecordAccess::getInt32(record, "df", value) != ZrRecordAccess::kFound) return 0;
  return value;
}

void ZrDatastoreObject::writeRsch(ZrRecord& record, int64_t rsch) {
  ZrRecordAccess::setInt64IfNotDefault(record, "rsch", rsch, 0, ZrRecordField::kLocal);
}

void ZrDatastoreObject::writeClch(ZrRecord& record, int64_t clch) {
  ZrRecordAccess::setInt64IfNotDefault(record, "clch", clch, 0,
                                       ZrRecordField::kLocal | ZrRecordField::kManuallyResolved);
}

void ZrDatastoreObject::writeCr(ZrRecord& record, uint32_t creator) {
  ZrRecordAccess::setInt32IfNotDefault(record, "cr", creator, kNoCreator, kKeep);
}

void ZrDatastoreObject::writeFs(ZrRecord& record, bool fullySynced) {
  ZrRecordAccess::setBoolIfNotDefault(record, "fs", fullySynced, false, ZrRecordField::kLocal);
}

void ZrDatastoreObject::writeCa(ZrRecord& record, const std::wstring& agent) {
  ZrRecordAccess::setStringIfNotDefault(record, "ca", agent, kKeep);
}

int ZrDatastoreObject::readMemberships(const ZrRecord& record, ZrMembershipMap& map) {
  return zrLoadObjectMap(record, "vm", map);
}

void ZrDatastoreObject::writeMemberships(ZrRecord& record, const ZrMembershipMap& map) {
  zrSaveObjectMap(record, "vm", map);
}

void ZrDatastoreObject::removeMembershipFromRecord(ZrRecord& record, const ZrDsId& owner,
                                                   const std::wstring& vectorName) {
  ZrMembershipMap map;
  // A damaged map is left alone: writing back the empty map would null out
  // every membership it still holds.
  if (readMemberships(record, map) == ZrRecordAccess::kWrongKind) return;
  removeMembership(map, owner, vectorName);
  writeMemberships(record, map);
}

bool ZrDatastoreObject::addMembershipToRecord(ZrRecord& record, const ZrRefVectorMembership& membership) {
  ZrMembershipMap map;
  if (readMemberships(record, map) == ZrRecordAccess::kWrongKind) return false;  // damaged: left alone
  const bool inserted = map.emplace(membership.getKey(), membership).second;
  writeMemberships(record, map);
  return inserted;
}

std::wostream& operator<<(std::wostream& os, ZrDatastoreObject* object) {
  if (object == nullptr) return os << L"null";
  object->getRecord();
  object->print(os);
  return os;
}
