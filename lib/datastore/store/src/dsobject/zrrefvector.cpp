#include "dsobject/zrrefvector.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrresultset.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* vectorLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.ref_vector");
  return logger;
}

ZrLogger* resultSetLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.result_set");
  return logger;
}

[[noreturn]] void throwVectorError(const wchar_t* message) { ZR_THROW(resultSetLog(), ZrRefVectorException(message)); }

using Index = std::map<ZrRsMemberKey, ZrDatastoreObject*>;
using Position = Index::iterator;
using SaveList = std::vector<ZrDatastoreObject*>;
using CostTable = std::map<int64_t, int64_t>;  // free count -> number of members

constexpr uint32_t kTopRank = 0xFFFFFFFFu;
constexpr int64_t kMinRanksMade = 1024;
constexpr uint32_t kAppendGap = 1024;

struct IndexText {
  const Index& index;

  // A friend defined here is found only through its argument, so it hides
  // no other operator<< from the code around it.
  friend std::wostream& operator<<(std::wostream& os, const IndexText& t) {
    os << L"{ ";
    size_t n = 0;
    for (const auto& [key, member] : t.index) {
      os << n++ << L": (" << key << L"," << (member != nullptr ? member->getDsId().getPath() : std::wstring(L"null"))
         << L"), ";
    }
    return os << L"}";
  }
};

struct CostText {
  const CostTable& costs;

  friend std::wostream& operator<<(std::wostream& os, const CostText& t) {
    os << L"{ ";
    size_t n = 0;
    for (const auto& [free, count] : t.costs) os << n++ << L": (" << free << L"," << count << L"), ";
    return os << L"}";
  }
};

}  // namespace

struct ZrRefVector::State {
  bool open = false;
  ZrDatastoreObject* owner = nullptr;
  std::wstring name;
  ZrResultSet* resultSet = nullptr;
  ZrDsId ownerDsId;
  // Weak: the entry owns the owner object, which owns this state.
  std::weak_ptr<ZrRsObject> ownerEntry;
  std::shared_ptr<ZrRsRefVector> index;

  // Holds the lock of the owner's result set, with the vector open, for the
  // life of the scope. Which lock that is is known only at run time, so the
  // checker does not follow it.
  class Held {
   public:
    explicit Held(State& state) ZR_NO_THREAD_SAFETY_ANALYSIS : m_resultSet(state.boundResultSet()) {
      m_resultSet->lock().lock();
      try {
        state.ensureOpen(m_resultSet);
      } catch (...) {
        m_resultSet->lock().unlock();
        throw;
      }
    }
    ~Held() ZR_NO_THREAD_SAFETY_ANALYSIS { m_resultSet->lock().unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ZrResultSet* const m_resultSet;
  };
  Held lock() { return Held(*this); }

  ZrResultSet* boundResultSet() {
    ZrResultSet* rs = owner != nullptr ? owner->getResultSet() : nullptr;
    if (rs == nullptr) throwVectorError(L"ref vector is not bound to a result set");
    return rs;
  }

  void ensureOpen(ZrResultSet* rs) {
    if (open) return;
    if (owner->getDsId().isEmpty()) throwVectorError(L"ref vector owner path is invalid");
    ZrDsId dsId = owner->getDsId();
    bool create = true;
    std::shared_ptr<ZrRsObject> entry = rs->impl().getEntry(dsId, create);
    create = true;
    std::shared_ptr<ZrRsRefVector> vectorIndex = rs->impl().getVectorIndex(*entry, name, create);
    resultSet = rs;
    ownerDsId = std::move(dsId);
    ownerEntry = std::move(entry);
    index = std::move(vectorIndex);
    open = true;
  }

  Index& members() { return index->members; }

  Position resolve(const iterator& it) {
    if (it.m_atEnd) return members().end();
    return members().find(ZrRsMemberKey{it.m_rank, it.m_dsId});
  }

  uint32_t lower(Position p) { return p == members().begin() ? 0 : std::prev(p)->first.rank; }
  uint32_t upper(Position p) { return p == members().end() ? kTopRank : p->first.rank; }
  int64_t positionNumber(Position p) { return std::distance(members().begin(), p); }

  // Which way a walk from a position goes.
  enum class Direction { kTowardsBegin, kTowardsEnd };

  std::pair<uint32_t, uint32_t> reserve(Position& before, int64_t n, SaveList& saveList);
  // The stretch of members to renumber is [stretchBegin, stretchEnd).
  void chooseSaveRange(Position before, int64_t more, Position& stretchBegin, Position& stretchEnd);
  CostTable walkCosts(Position before, int64_t more, Direction direction);
  void widenSaveRange(Position& stretchBegin, Position& stretchEnd, int64_t n);
  void renumber(Position stretchBegin, Position stretchEnd, Position& before, int64_t n, SaveList& saveList);
  void insert(Position before, const ZrDsId& member, SaveList& saveList);
  void erase(const iterator& position, SaveList& saveList);
  // The distinct DsIds of the listed members, in order of first appearance;
  // taken with the lock held, while the members are sure to live.
  static std::vector<ZrDsId> savedDsIds(const SaveList& saveList);
  void writeBack(ZrResultSet* rs, const std::vector<ZrDsId>& dsIds, bool save);
};

// ---- Rank allocation ----

std::pair<uint32_t, uint32_t> ZrRefVector::State::reserve(Position& before, int64_t n, SaveList& saveList) {
  ZrLogger* log = vectorLog();
  ZR_LOG(log, ZR_LOG_DEBUG2, L"reserve " << n);
  ZR_LOG(log, ZR_LOG_DEBUG3, L"members (before) " << IndexText{members()});
  ZR_LOG(log, ZR_LOG_DEBUG2, L"before is " << positionNumber(before));
  const int64_t free = static_cast<int64_t>(upper(before)) - static_cast<int64_t>(lower(before)) - 1;
  ZR_LOG(log, ZR_LOG_DEBUG2, L"ranksFree is " << free);
  int64_t more = n - std::min(n, free);
  if (more >= 1 && more < kMinRanksMade) more = kMinRanksMade;
  ZR_LOG(log, ZR_LOG_DEBUG2, L"moreRanksNeeded is " << more);
  if (more > 0) {
    Position stretchBegin = before;
    Position stretchEnd = before;
    chooseSaveRange(before, more, stretchBegin, stretchEnd);
    widenSaveRange(stretchBegin, stretchEnd, n);
    renumber(stretchBegin, stretchEnd, before, n, saveList);
  }
  ZR_LOG(log, ZR_LOG_DEBUG3, L"members (after) " << IndexText{members()});
  ZR_LOG(log, ZR_LOG_DEBUG3, L"free ranks are " << L"(" << lower(before) << L"," << upper(before) << L")");
  return {lower(before), upper(before)};
}

void ZrRefVector::State::chooseSaveRange(Position before, int64_t more, Position& stretchBegin, Position& stretchEnd) {
  const CostTable left = walkCosts(before, more, Direction::kTowardsBegin);
  const CostTable right = walkCosts(before, more, Direction::kTowardsEnd);
  ZR_LOG(vectorLog(), ZR_LOG_DEBUG2, L"left costs " << CostText{left});
  ZR_LOG(vectorLog(), ZR_LOG_DEBUG2, L"right costs " << CostText{right});

  bool found = false;
  int64_t bestSize = 0, bestTotal = 0, bestLeft = 0, bestRight = 0;
  for (const auto& [leftFree, leftCount] : left) {
    int64_t rightCount = 0;
    int64_t total = leftFree;
    if (leftFree < more) {
      // The cheapest walk to the right that frees the rest.
      const auto rightEntry = right.lower_bound(more - leftFree);
      if (rightEntry == right.end()) continue;
      rightCount = rightEntry->second;
      total = leftFree + rightEntry->first;
    }
    const int64_t size = leftCount + rightCount;
    if (!found || size < bestSize || (size == bestSize && total > bestTotal)) {
      found = true;
      bestSize = size;
      bestTotal = total;
      bestLeft = leftCount;
      bestRight = rightCount;
    }
  }
  stretchBegin = before;
  for (int64_t i = 0; i < bestLeft && stretchBegin != members().begin(); ++i) --stretchBegin;
  stretchEnd = before;
  for (int64_t i = 0; i < bestRight && stretchEnd != members().end(); ++i) ++stretchEnd;
  ZR_LOG(vectorLog(), ZR_LOG_DEBUG2,
         L"save range is " << L"(" << positionNumber(stretchBegin) << L"," << positionNumber(stretchEnd) << L")");
}

CostTable ZrRefVector::State::walkCosts(Position before, int64_t more, Direction direction) {
  // Walks from before one member at a time, towards the first member or
  // towards end, until the walk frees more ranks or runs out of members. The
  // walk measures each position's distance from the origin (the rank of the
  // neighbour on that side of before), so its sum grows faster than the free
  // ranks it passes; widenSaveRange corrects a stretch that turns out too
  // narrow. Each new highest sum is entered with the members walked so far.
  const bool towardsBegin = direction == Direction::kTowardsBegin;
  const auto rankAt = [&](Position p) { return towardsBegin ? lower(p) : upper(p); };
  const Position last = towardsBegin ? members().begin() : members().end();
  const int64_t origin = rankAt(before);
  CostTable costs;
  int64_t freed = 0;
  int64_t best = std::numeric_limits<int64_t>::min();
  int64_t walked = 0;
  Position p = before;
  for (;;) {
    freed += std::llabs(static_cast<int64_t>(rankAt(p)) - origin) - 1;
    if (freed > best) {
      costs[freed] = walked;
      best = freed;
    }
    if (p == last || freed >= more) break;
    if (towardsBegin) {
      --p;
    } else {
      ++p;
    }
    ++walked;
  }
  return costs;
}

void ZrRefVector::State::widenSaveRange(Position& stretchBegin, Position& stretchEnd, int64_t n) {
  // Renumbering m members over the span (c, d) gives each a step of
  // (d - c - 1 - n) / m ranks; a step of 0 would give members equal ranks
  // (their order then falling back to DsId order) and a span narrower than n
  // would wrap. Take in neighbours, alternately on the right and the left,
  // until the span has room for every member and the n new ranks.
  bool rightTurn = true;
  for (;;) {
    const int64_t m = std::distance(stretchBegin, stretchEnd);
    const int64_t span = static_cast<int64_t>(upper(stretchEnd)) - static_cast<int64_t>(lower(stretchBegin)) - 1;
    if (span - n >= m) return;
    const bool canRight = stretchEnd != members().end();
    const bool canLeft = stretchBegin != members().begin();
    if (!canRight && !canLeft) return;  // the whole rank space is in use
    if ((rightTurn && canRight) || !canLeft) {
      ++stretchEnd;
    } else {
      --stretchBegin;
    }
    rightTurn = !rightTurn;
    ZR_LOG(vectorLog(), ZR_LOG_DEBUG2,
           L"save range widened to " << L"(" << positionNumber(stretchBegin) << L"," << positionNumber(stretchEnd)
                                     << L")");
  }
}

void ZrRefVector::State::renumber(Position stretchBegin, Position stretchEnd, Position& before, int64_t n,
                                  SaveList& saveList) {
  std::vector<std::pair<ZrRsMemberKey, ZrDatastoreObject*>> moved(stretchBegin, stretchEnd);
  const uint32_t m = static_cast<uint32_t>(moved.size());
  const uint32_t c = lower(stretchBegin);
  const uint32_t d = upper(stretchEnd);
  const uint32_t step = m > 0 ? (d - c - 1 - static_cast<uint32_t>(n)) / m : 0;
  const bool beforeAtEnd = before == members().end();
  ZrRsMemberKey beforeKey;
  if (!beforeAtEnd) beforeKey = before->first;
  uint32_t r = c;
  for (auto& [key, member] : moved) {
    members().erase(key);
    member->removeMembership(ownerDsId, name);
    if (!beforeAtEnd && key == beforeKey) {
      r = r + static_cast<uint32_t>(n) + step;
      beforeKey.rank = r;
    } else {
      r = r + step;
    }
    members()[ZrRsMemberKey{r, key.dsId}] = member;
    member->addMembership(name, ownerDsId, r, false);
    saveList.push_back(member);
  }
  before = beforeAtEnd ? members().end() : members().find(beforeKey);
}

// ---- Changes ----

void ZrRefVector::State::insert(Position before, const ZrDsId& memberDsId, SaveList& saveList) {
  if (!index->announced) throwVectorError(L"ref vector is not opened");
  ZrRsImpl& impl = resultSet->impl();
  bool create = true;
  std::shared_ptr<ZrRsObject> memberEntry = impl.getEntry(memberDsId, create);
  ZrDatastoreObject* member = memberEntry->object.get();
  if (member == nullptr) {
    ZR_LOG_LOC(vectorLog(), ZR_LOG_ERROR, L"insert called with object that is not in the result set");
    return;
  }
  // A member already in the vector moves: its old entry leaves the index
  // first, so the index never holds one member under two keys.
  if (const ZrRefVectorMembership* old = member->findMembership(ownerDsId, name, false)) {
    auto existing = members().find(ZrRsMemberKey{old->getRank(), memberDsId.getPath()});
    if (existing != members().end()) {
      if (existing == before) ++before;
      members().erase(existing);
    }
  }
  const auto [low, high] = reserve(before, 1, saveList);
  const uint32_t rank = high - low > 2 * kAppendGap ? low + kAppendGap : low + (high - low) / 2;
  members()[ZrRsMemberKey{rank, memberDsId.getPath()}] = member;
  member->addMembership(name, ownerDsId, rank, false);
  const std::wstring key = ZrRefVectorMembership::membershipKey(name, ownerDsId, false);
  memberEntry->vectorMemberships[key] = ZrRefVectorMembership(ownerDsId, name, rank);
  ZR_LOG(vectorLog(), ZR_LOG_DEBUG2, L"new rank is " << rank);
  saveList.push_back(member);
}

void ZrRefVector::State::erase(const iterator& position, SaveList& saveList) {
  if (!index->announced) throwVectorError(L"ref vector is not opened");
  Position p = resolve(position);
  if (p == members().end()) {
    ZR_LOG_LOC(vectorLog(), ZR_LOG_ERROR, L"attempt to erase end");
    return;
  }
  ZrDatastoreObject* member = p->second;
  member->removeMembership(ownerDsId, name);
  members().erase(p);
  saveList.push_back(member);
}

std::vector<ZrDsId> ZrRefVector::State::savedDsIds(const SaveList& saveList) {
  std::vector<ZrDsId> dsIds;
  for (ZrDatastoreObject* member : saveList) {
    const ZrDsId& dsId = member->getDsId();
    if (std::find(dsIds.begin(), dsIds.end(), dsId) == dsIds.end()) dsIds.push_back(dsId);
  }
  return dsIds;
}

void ZrRefVector::State::writeBack(ZrResultSet* rs, const std::vector<ZrDsId>& dsIds, bool save) {
  // Only DsIds cross the release of the lock: an update may replace (and
  // free) a listed member as soon as the lock is free.
  ZrRsImpl& impl = rs->impl();
  for (const ZrDsId& dsId : dsIds) {
    std::unique_ptr<ZrRecord> record = impl.copyRecord(dsId);
    if (!record) continue;  // the object left the result set meanwhile
    if (save) {
      impl.storeRecord(*record, nullptr, 0);
    } else {
      impl.applyRecord(*record);
    }
  }
}

// ---- ZrRefVector ----

ZrRefVector::ZrRefVector(ZrDatastoreObject* owner, const std::wstring& name) : m_state(std::make_shared<State>()) {
  m_state->owner = owner;
  m_state->name = name;
}

ZrRefVector::~ZrRefVector() = default;

const std::wstring& ZrRefVector::getName() const { return m_state->name; }
ZrDatastoreObject* ZrRefVector::getOwner() const { return m_state->owner; }

void ZrRefVector::open() {
  auto guard = m_state->lock();
  ZrRsRefVector& index = *m_state->index;
  if (index.announced) return;
  index.announced = true;
  ZrRsImpl& impl = m_state->resultSet->impl();
  // Mode 1: a vector opened from inside the objectAdded callback of its owner
  // is announced by the replay that follows the callback, not twice.
  for (int kind : {kRsMemberChanging, kRsMemberChanged, kRsMemberChangeComplete}) {
    impl.announceVector(index, m_state->resultSet, 1, kind);
  }
}

bool ZrRefVector::isOpen() {
  if (m_state->owner == nullptr || m_state->owner->getResultSet() == nullptr) return false;
  auto guard = m_state->lock();
  return m_state->index->announced;
}

size_t ZrRefVector::size() {
  auto guard = m_state->lock();
  return m_state->members().size();
}

ZrRefVector::iterator ZrRefVector::begin() {
  auto guard = m_state->lock();
  Index& index = m_state->members();
  if (index.empty()) return iterator(m_state, true, 0, std::wstring());
  return iterator(m_state, false, index.begin()->first.rank, index.begin()->first.dsId);
}

ZrRefVector::iterator ZrRefVector::end() {
  auto guard = m_state->lock();
  return iterator(m_state, true, 0, std::wstring());
}

ZrRefVector::iterator ZrRefVector::find(ZrDatastoreObject* member) {
  auto guard = m_state->lock();
  const ZrDsId dsId = member != nullptr ? member->getDsId() : ZrDsId();
  if (dsId.isEmpty() || m_state->resultSet->impl().lookupObject(dsId) == nullptr) {
    ZR_LOG_LOC(vectorLog(), ZR_LOG_ERROR, L"find called with object that is not in the result set");
    return iterator(m_state, true, 0, std::wstring());
  }
  const ZrRefVectorMembership* membership = member->findMembership(m_state->ownerDsId, m_state->name, false);
  if (membership == nullptr) return iterator(m_state, true, 0, std::wstring());
  const ZrRsMemberKey key{membership->getRank(), dsId.getPath()};
  if (m_state->members().find(key) == m_state->members().end()) return iterator(m_state, true, 0, std::wstring());
  return iterator(m_state, false, key.rank, key.dsId);
}

void ZrRefVector::pushBack(ZrDatastoreObject* member) {
  const ZrDsId dsId = member != nullptr ? member->getDsId() : ZrDsId();
  insert(end(), dsId, true);
}

void ZrRefVector::insert(const iterator& before, const ZrDsId& member, bool save) {
  std::vector<ZrDsId> saved;
  ZrResultSet* rs = nullptr;
  {
    auto guard = m_state->lock();
    rs = m_state->resultSet;
    SaveList saveList;
    Position position = m_state->resolve(before);
    m_state->insert(position, member, saveList);
    saved = State::savedDsIds(saveList);
  }
  m_state->writeBack(rs, saved, save);
}

void ZrRefVector::erase(const iterator& position, bool save) {
  std::vector<ZrDsId> saved;
  ZrResultSet* rs = nullptr;
  {
    auto guard = m_state->lock();
    rs = m_state->resultSet;
    SaveList saveList;
    m_state->erase(position, saveList);
    saved = State::savedDsIds(saveList);
  }
  m_state->writeBack(rs, saved, save);
}

// ---- Iterator ----

namespace {

void requireVector(const void* state) {
  if (state == nullptr) throwVectorError(L"The iterator is invalid");
}

}  // namespace

ZrRefVector::iterator& ZrRefVector::iterator::operator++() {
  requireVector(m_state.get());
  auto guard = m_state->lock();
  Position p = m_state->resolve(*this);
  if (p != m_state->members().end()) ++p;
  m_atEnd = p == m_state->members().end();
  if (!m_atEnd) {
    m_rank = p->first.rank;
    m_dsId = p->first.dsId;
  }
  return *this;
}

ZrRefVector::iterator ZrRefVector::iterator::operator++(int) {
  iterator copy = *this;
  ++*this;
  return copy;
}

ZrRefVector::iterator& ZrRefVector::iterator::operator--() {
  requireVector(m_state.get());
  auto guard = m_state->lock();
  Position p = m_state->resolve(*this);
  if (p != m_state->members().begin()) --p;
  m_atEnd = p == m_state->members().end();
  if (!m_atEnd) {
    m_rank = p->first.rank;
    m_dsId = p->first.dsId;
  }
  return *this;
}

ZrRefVector::iterator ZrRefVector::iterator::operator--(int) {
  iterator copy = *this;
  --*this;
  return copy;
}

ZrDatastoreObject* ZrRefVector::iterator::operator*() const {
  requireVector(m_state.get());
  auto guard = m_state->lock();
  Position p = m_state->resolve(*this);
  return p == m_state->members().end() ? nullptr : p->second;
}

int ZrRefVector::iterator::compare(const iterator& a, const iterator& b) {
  requireVector(a.m_state.get());
  requireVector(b.m_state.get());
  if (a.m_state != b.m_state) return -1;
  auto guard = a.m_state->lock();
  const Position pa = a.m_state->resolve(a);
  const Position pb = a.m_state->resolve(b);
  const Position end = a.m_state->members().end();
  if (pa == pb) return 0;
  if (pb == end) return -1;
  if (pa == end) return 1;
  return pa->first < pb->first ? -1 : 1;
}
