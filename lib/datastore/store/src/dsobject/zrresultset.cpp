#include "dsobject/zrresultset.h"

#include <algorithm>
#include <ostream>
#include <tuple>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* rsLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.result_set");
  return logger;
}

using Guard = ZrRecursiveMutexLock;

}  // namespace

bool ZrRsMemberKey::operator<(const ZrRsMemberKey& other) const {
  if (rank != other.rank) return rank < other.rank;
  return zr::compareUtf16(dsId, other.dsId) < 0;
}

std::wostream& operator<<(std::wostream& os, const ZrRsMemberKey& key) {
  return os << L"(" << key.rank << L"," << key.dsId << L")";
}

ZrRsCallbackArgs::~ZrRsCallbackArgs() = default;

ZrResultSetListener::~ZrResultSetListener() = default;
void ZrResultSetListener::objectAdded(ZrDatastoreObject*, bool) {}
void ZrResultSetListener::objectUpdated(ZrDatastoreObject*, bool) {}
void ZrResultSetListener::objectRemoved(ZrDatastoreObject*, bool) {}
void ZrResultSetListener::memberChanging(ZrDatastoreObject*, const std::wstring&, ZrDatastoreObject*, int,
                                         const ZrRsMemberKey&, const ZrRsMemberKey&, bool) {}
void ZrResultSetListener::memberChanged(ZrDatastoreObject*, const std::wstring&, ZrDatastoreObject*, int,
                                        const ZrRsMemberKey&, const ZrRsMemberKey&, bool) {}
void ZrResultSetListener::memberChangeComplete(ZrDatastoreObject*, const std::wstring&, ZrDatastoreObject*, int,
                                               const ZrRsMemberKey&, const ZrRsMemberKey&, bool) {}
void ZrResultSetListener::updatesComplete() {}

ZrRsImpl::ZrRsImpl() = default;

ZrRsImpl::~ZrRsImpl() {
  // Objects held by entries lose their link before the handle goes away.
  for (auto& [dsId, entry] : m_entries) {
    if (entry->object && entry->object->getResultSet() == m_handle) entry->object->setResultSet(nullptr);
  }
}

void ZrRsImpl::addListener(ZrResultSetListener* listener) {
  Guard guard(m_lock);
  m_listeners.push_back(listener);
}

void ZrRsImpl::removeListener(ZrResultSetListener* listener) {
  Guard guard(m_lock);
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

std::shared_ptr<ZrRsObject> ZrRsImpl::getEntry(const ZrDsId& dsId, bool& create) {
  auto it = m_entries.find(dsId.getPath());
  if (it != m_entries.end()) {
    create = false;
    return it->second;
  }
  if (!create) return nullptr;
  auto entry = std::make_shared<ZrRsObject>();
  entry->dsId = dsId.getPath();
  m_entries.emplace(dsId.getPath(), entry);
  return entry;
}

std::shared_ptr<ZrRsRefVector> ZrRsImpl::getVectorIndex(ZrRsObject& entry, const std::wstring& name, bool& create) {
  auto it = entry.refVectors.find(name);
  if (it != entry.refVectors.end()) {
    create = false;
    return it->second;
  }
  if (!create) return nullptr;
  auto index = std::make_shared<ZrRsRefVector>();
  index->owner = &entry;
  index->name = name;
  entry.refVectors.emplace(name, index);
  return index;
}

ZrDatastoreObject* ZrRsImpl::lookupObject(const ZrDsId& dsId) {
  Guard guard(m_lock);
  auto it = m_entries.find(dsId.getPath());
  if (it == m_entries.end()) return nullptr;
  return it->second->object.get();
}

bool ZrRsIterator::next(ZrDatastoreObject*& object) {
  Guard guard(m_impl->m_lock);
  auto& entries = m_impl->m_entries;
  auto it = m_started ? entries.upper_bound(m_lastPath) : entries.begin();
  for (; it != entries.end(); ++it) {
    if (!it->second->object) continue;
    m_started = true;
    m_lastPath = it->first;
    object = it->second->object.get();
    return true;
  }
  object = nullptr;
  return false;
}

ZrDatastoreObject* ZrRsImpl::takeObject(std::shared_ptr<ZrDatastoreObject> object, bool flag) {
  if (!object) return nullptr;
  Guard guard(m_lock);
  bool create = true;
  std::shared_ptr<ZrRsObject> entry = getEntry(object->getDsId(), create);
  entry->object = std::move(object);
  ZrDatastoreObject* stored = entry->object.get();
  stored->setResultSet(m_handle);
  {
    // Cleared also when a listener throws past the dispatch.
    struct AddingPathScope {
      ZrDsId& path;
      ~AddingPathScope() { path = ZrDsId(); }
    } adding{m_addingPath};
    m_addingPath = stored->getDsId();
    dispatch(ZrRsObjectCallbackArgs(kRsObjectAdded, stored, flag));
  }
  for (int kind : {kRsMemberChanging, kRsMemberChanged, kRsMemberChangeComplete}) {
    for (auto& [name, index] : entry->refVectors) announceVector(*index, m_handle, 0, kind);
  }
  updateVectorIndexes(*entry, stored->getMemberships());
  return stored;
}

void ZrRsImpl::announceVector(ZrRsRefVector& index, ZrResultSet* resultSet, int mode, int kind, int changeType) {
  if (index.members.empty() || !index.announced) return;
  ZrDatastoreObject* owner = index.owner != nullptr ? index.owner->object.get() : nullptr;
  if (mode == 1) {
    const ZrDsId& adding = resultSet != nullptr ? resultSet->impl().getAddingPath() : m_addingPath;
    if (owner != nullptr && !adding.isEmpty() && adding == owner->getDsId()) return;
  }
  // A copy: a listener may change the index while it runs.
  const auto members = index.members;
  size_t left = members.size();
  for (const auto& [key, member] : members) {
    ZrRsRefVectorCallbackArgs args(kind);
    args.owner = owner;
    args.vectorName = index.name;
    args.member = member;
    args.changeType = changeType;
    args.newKey = key;
    args.oldKey = key;
    args.flag = --left != 0;
    dispatch(args);
  }
}

void ZrRsImpl::updateVectorIndexes(ZrRsObject& entry, const ZrMembershipMap& newMemberships) {
  // (vector name, owner text) -> rank, for memberships that are not removed.
  using Place = std::pair<std::wstring, std::wstring>;
  auto placesOf = [](const ZrMembershipMap& map) {
    std::map<Place, uint32_t> places;
    for (const auto& [key, m] : map) {
      if (!m.isRemoved()) places[{m.getVectorName(), m.getOwner().getPath()}] = m.getRank();
    }
    return places;
  };
  const std::map<Place, uint32_t> before = placesOf(entry.memberships);
  const std::map<Place, uint32_t> after = placesOf(newMemberships);
  ZrDatastoreObject* member = entry.object.get();

  struct Change {
    Place place;
    int type;
    uint32_t oldRank;
    uint32_t newRank;
  };
  std::vector<Change> changes;
  for (const auto& [place, rank] : after) {
    if (before.find(place) == before.end()) changes.push_back({place, kRsMemberAdded, rank, rank});
  }
  for (const auto& [place, rank] : before) {
    if (after.find(place) == after.end()) changes.push_back({place, kRsMemberRemoved, rank, rank});
  }
  for (const auto& [place, rank] : after) {
    auto old = before.find(place);
    if (old != before.end() && old->second != rank) changes.push_back({place, kRsMemberMoved, old->second, rank});
  }

  for (const Change& change : changes) {
    bool create = true;
    std::shared_ptr<ZrRsObject> ownerEntry = getEntry(ZrDsId(change.place.second), create);
    create = true;
    std::shared_ptr<ZrRsRefVector> index = getVectorIndex(*ownerEntry, change.place.first, create);
    ZrRsRefVectorCallbackArgs args(kRsMemberChanging);
    args.owner = ownerEntry->object.get();
    args.vectorName = change.place.first;
    args.member = member;
    args.changeType = change.type;
    args.newKey = ZrRsMemberKey{change.newRank, entry.dsId};
    args.oldKey = ZrRsMemberKey{change.oldRank, entry.dsId};
    if (index->announced) dispatch(args);
    if (change.type != kRsMemberAdded) index->members.erase(args.oldKey);
    if (change.type != kRsMemberRemoved && member != nullptr) index->members[args.newKey] = member;
    if (index->announced) {
      args.kind = kRsMemberChanged;
      dispatch(args);
      args.kind = kRsMemberChangeComplete;
      dispatch(args);
    }
  }
  // Unchanged places keep pointing at the entry's current object (it may
  // have been replaced).
  for (const auto& [place, rank] : after) {
    bool create = false;
    std::shared_ptr<ZrRsObject> ownerEntry = getEntry(ZrDsId(place.second), create);
    if (!ownerEntry) continue;
    std::shared_ptr<ZrRsRefVector> index = getVectorIndex(*ownerEntry, place.first, create);
    if (!index) continue;
    auto it = index->members.find(ZrRsMemberKey{rank, entry.dsId});
    if (it != index->members.end()) {
      if (member != nullptr) {
        it->second = member;
      } else {
        index->members.erase(it);
      }
    }
  }
  if (&entry.memberships != &newMemberships) entry.memberships = newMemberships;
}

std::unique_ptr<ZrRecord> ZrRsImpl::copyRecord(const ZrDsId& dsId) {
  Guard guard(m_lock);
  auto it = m_entries.find(dsId.getPath());
  if (it == m_entries.end() || !it->second->object) return nullptr;
  return std::make_unique<ZrRecord>(it->second->object->getRecord());
}

void ZrRsImpl::raiseChangeId(const ZrDsId& dsId, int64_t changeId) {
  Guard guard(m_lock);
  bool create = true;
  std::shared_ptr<ZrRsObject> entry = getEntry(dsId, create);
  entry->waitChid = std::max(entry->waitChid, changeId);
}

void ZrRsImpl::dispatch(const ZrRsCallbackArgs& args) {
  const auto* objectArgs = dynamic_cast<const ZrRsObjectCallbackArgs*>(&args);
  const auto* vectorArgs = dynamic_cast<const ZrRsRefVectorCallbackArgs*>(&args);
  if (args.kind >= kRsMemberChanging) {
    if (vectorArgs == nullptr || vectorArgs->owner == nullptr || vectorArgs->member == nullptr ||
        vectorArgs->vectorName.empty()) {
      return;
    }
  } else if (args.kind != kRsUpdatesComplete && objectArgs == nullptr) {
    return;
  }
  // A copy: a listener may add or remove listeners while it runs.
  const std::vector<ZrResultSetListener*> listeners = m_listeners;
  for (ZrResultSetListener* listener : listeners) {
    try {
      switch (args.kind) {
        case kRsObjectAdded:
          listener->objectAdded(objectArgs->object, objectArgs->flag);
          break;
        case kRsObjectUpdated:
          listener->objectUpdated(objectArgs->object, objectArgs->flag);
          break;
        case kRsObjectRemoved:
          listener->objectRemoved(objectArgs->object, objectArgs->flag);
          break;
        case kRsUpdatesComplete:
          listener->updatesComplete();
          break;
        case kRsMemberChanging:
          listener->memberChanging(vectorArgs->owner, vectorArgs->vectorName, vectorArgs->member,
                                   vectorArgs->changeType, vectorArgs->newKey, vectorArgs->oldKey, vectorArgs->flag);
          break;
        case kRsMemberChanged:
          listener->memberChanged(vectorArgs->owner, vectorArgs->vectorName, vectorArgs->member, vectorArgs->changeType,
                                  vectorArgs->newKey, vectorArgs->oldKey, vectorArgs->flag);
          break;
        case kRsMemberChangeComplete:
          listener->memberChangeComplete(vectorArgs->owner, vectorArgs->vectorName, vectorArgs->member,
                                         vectorArgs->changeType, vectorArgs->newKey, vectorArgs->oldKey,
                                         vectorArgs->flag);
          break;
        default:
          break;
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(rsLog(), ZR_LOG_CRITICAL, L"Unhandled Exception thrown by callback: " << e.text());
    }
  }
}

ZrResultSet::ZrResultSet(std::unique_ptr<ZrRsImpl> impl) : m_impl(std::move(impl)) { m_impl->setHandle(this); }

ZrResultSet::~ZrResultSet() = default;
