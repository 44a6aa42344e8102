#pragma once
// ZrResultSet: the client-side, always-current copy of the objects that open
// queries select, keyed by DsId. The handle holds its implementation
// ZrRsImpl, whose recursive lock guards all of the result set's state:
//   - entries (ZrRsObject), one per DsId ever seen, never erased: the object
//     (null until it arrives), the change id query updates must reach to be
//     applied, the memberships as last notified, the memberships that
//     reference vectors wrote, and the member index (ZrRsRefVector) of each
//     vector the object owns;
//   - the listeners (ZrResultSetListener), called under the lock.
// Reference vectors (ZrRefVector) take the same lock and work on the member
// indexes directly.
//
// ZrRsImpl implements the entry and index bookkeeping and the notification of
// listeners; storing and applying records go to a datastore session, which a
// subclass supplies (storeRecord, applyRecord; resultset/ holds the one over
// a ZrDatastoreSession).
//
// The lock is recursive because listeners run under it and may call back
// into the result set, and reference vector operations call one another
// while holding it.
//
// Thread safety: every operation takes or expects the lock (see each); the
// lock is held while listeners run, so a listener may call back into the
// result set on the same thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrrefvectormembership.h"
#include "platform/zrmutex.h"

class ZrDatastoreObject;
class ZrRecord;
class ZrResponseListener;
class ZrResultSet;
struct ZrRsObject;

// A member's key in a vector index: rank (unsigned), then the member's DsId
// text in UTF-16 code-unit order.
struct ZrRsMemberKey {
  uint32_t rank = 0;
  std::wstring dsId;

  bool operator==(const ZrRsMemberKey& other) const { return rank == other.rank && dsId == other.dsId; }
  bool operator<(const ZrRsMemberKey& other) const;
};
std::wostream& operator<<(std::wostream& os, const ZrRsMemberKey& key);

// The member index of one (owner, vector name).
struct ZrRsRefVector {
  ZrRsObject* owner = nullptr;  // the owner's entry
  std::wstring name;
  bool announced = false;                               // member notifications are on
  std::map<ZrRsMemberKey, ZrDatastoreObject*> members;  // not owned
};

// The entry of one DsId.
struct ZrRsObject {
  static constexpr int64_t kAcceptNothing = INT64_MAX;

  std::wstring dsId;                          // the entry's DsId text
  std::shared_ptr<ZrDatastoreObject> object;  // null until delivered, or after removal
  // Query updates whose result-set change id ("rsch", raised by the volume
  // on every save) is lower are ignored as stale after the module's own save
  // or removal: 0 accepts everything, kAcceptNothing nothing until the query
  // reports the removal.
  int64_t waitChid = 0;
  ZrMembershipMap memberships;        // as last notified
  ZrMembershipMap vectorMemberships;  // written by reference vectors (key name$owner)
  std::map<std::wstring, std::shared_ptr<ZrRsRefVector>> refVectors;
};

// Notification kinds.
enum ZrRsCallbackKind : int {
  kRsObjectAdded = 1,
  kRsObjectUpdated = 2,
  kRsObjectRemoved = 3,
  kRsUpdatesComplete = 4,
  kRsMemberChanging = 5,
  kRsMemberChanged = 6,
  kRsMemberChangeComplete = 7,
};

// Member change types.
enum ZrRsMemberChange : int { kRsMemberAdded = 1, kRsMemberRemoved = 2, kRsMemberMoved = 3 };

struct ZrRsCallbackArgs {
  explicit ZrRsCallbackArgs(int kind) : kind(kind) {}
  virtual ~ZrRsCallbackArgs();
  int kind;
};

struct ZrRsObjectCallbackArgs : ZrRsCallbackArgs {
  ZrRsObjectCallbackArgs(int kind, ZrDatastoreObject* object, bool flag)
      : ZrRsCallbackArgs(kind), object(object), flag(flag) {}
  ZrDatastoreObject* object;
  bool flag;
};

struct ZrRsRefVectorCallbackArgs : ZrRsCallbackArgs {
  ZrRsRefVectorCallbackArgs(int kind) : ZrRsCallbackArgs(kind) {}
  ZrDatastoreObject* owner = nullptr;
  std::wstring vectorName;
  ZrDatastoreObject* member = nullptr;
  int changeType = 0;
  ZrRsMemberKey newKey;
  ZrRsMemberKey oldKey;
  bool flag = false;  // more member callbacks of the same replay follow
};

// Implemented by the modules that watch a result set; every operation has an
// empty default. Objects passed stay owned by the result set.
class ZrResultSetListener {
 public:
  virtual ~ZrResultSetListener();
  virtual void objectAdded(ZrDatastoreObject* object, bool flag);
  virtual void objectUpdated(ZrDatastoreObject* object, bool flag);
  virtual void objectRemoved(ZrDatastoreObject* object, bool flag);
  virtual void memberChanging(ZrDatastoreObject* owner, const std::wstring& vectorName, ZrDatastoreObject* member,
                              int changeType, const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey, bool flag);
  virtual void memberChanged(ZrDatastoreObject* owner, const std::wstring& vectorName, ZrDatastoreObject* member,
                             int changeType, const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey, bool flag);
  virtual void memberChangeComplete(ZrDatastoreObject* owner, const std::wstring& vectorName, ZrDatastoreObject* member,
                                    int changeType, const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey,
                                    bool flag);
  virtual void updatesComplete();
};

class ZrRsImpl;

// Walks the entries that hold an object, in path order. It remembers the
// last path it returned and continues after it, so entries added meanwhile
// behind that path are seen. Each step takes the result set's lock; the
// objects returned stay owned by the result set (see ZrResultSetListener).
class ZrRsIterator {
 public:
  explicit ZrRsIterator(ZrRsImpl& impl) : m_impl(&impl) {}
  // The next object; false at the end.
  bool next(ZrDatastoreObject*& object);

 private:
  ZrRsImpl* m_impl;
  bool m_started = false;
  std::wstring m_lastPath;
};

class ZrRsImpl {
 public:
  ZrRsImpl();
  ZrRsImpl(const ZrRsImpl&) = delete;
  ZrRsImpl& operator=(const ZrRsImpl&) = delete;
  virtual ~ZrRsImpl();

  ZrRecursiveMutex& lock() { return m_lock; }
  ZrResultSet* handle() const { return m_handle; }
  void setHandle(ZrResultSet* handle) { m_handle = handle; }
  // The DsId of the object whose objectAdded callback is running (empty
  // otherwise): a vector of that owner opened from inside the callback is
  // announced once, by the replay that follows the callback. Under the lock.
  const ZrDsId& getAddingPath() const { return m_addingPath; }

  void addListener(ZrResultSetListener* listener);
  void removeListener(ZrResultSetListener* listener);

  // The entry of the DsId, or null. With create set, a missing entry is
  // created empty and create stays true; otherwise create is set false.
  // Called under the lock.
  std::shared_ptr<ZrRsObject> getEntry(const ZrDsId& dsId, bool& create);
  // The entry's index for the vector name, or null; created empty with
  // create set (same flag contract as getEntry). Called under the lock.
  std::shared_ptr<ZrRsRefVector> getVectorIndex(ZrRsObject& entry, const std::wstring& name, bool& create);
  // The object of the DsId's entry, or null. Takes the lock.
  ZrDatastoreObject* lookupObject(const ZrDsId& dsId);
  // An iterator at the start of the entries.
  ZrRsIterator begin() { return ZrRsIterator(*this); }

  // Takes the object into its entry (replacing one held there): sets its
  // result-set link, notifies kind 1 (with the adding path set), announces
  // the entry's indexes (kinds 5, 6, 7) and records its memberships as
  // notified (updateVectorIndexes). Returns the stored object. Takes the lock.
  ZrDatastoreObject* takeObject(std::shared_ptr<ZrDatastoreObject> object, bool flag);

  // For an announced index with members: one member callback of the kind per
  // member, in index order, to every listener (the change type, the member's
  // key as both keys, flag set except for the last member). Mode 1 sends
  // nothing when the owner is the object being added (getAddingPath). A
  // listener's ZrException is logged and the others still run. Called under
  // the lock.
  void announceVector(ZrRsRefVector& index, ZrResultSet* resultSet, int mode, int kind,
                      int changeType = kRsMemberAdded);
  // Moves index entries for the memberships of the entry's object that
  // changed against the entry's snapshot (kinds 5, 6, 7 while the index is
  // announced), then makes newMemberships the snapshot. Called under the lock.
  void updateVectorIndexes(ZrRsObject& entry, const ZrMembershipMap& newMemberships);
  // A copy of the object's current record (the object saved into its cached
  // record first), or null when no object is held for the DsId. Takes the lock.
  std::unique_ptr<ZrRecord> copyRecord(const ZrDsId& dsId);

  // Stores the record through the session; 0 when stored. On success the
  // entry's change id is raised to the record's; a given listener is told the
  // outcome. Must not be called under the lock by the session's threads.
  virtual int storeRecord(ZrRecord& record, ZrResponseListener* listener, int flags) = 0;
  // Applies the record as an update from the datastore without storing it:
  // the entry's change id becomes one more than the higher of its own and
  // the record's.
  virtual void applyRecord(ZrRecord& record) = 0;

  // Calls the listeners' operation of the args' kind, in registration order.
  // Called under the lock.
  void dispatch(const ZrRsCallbackArgs& args);

 protected:
  // Raises the entry's wait change id to changeId when higher; creates the
  // entry. Takes the lock.
  void raiseChangeId(const ZrDsId& dsId, int64_t changeId);

 private:
  friend class ZrRsIterator;

  // Recursive: dispatch calls the listeners under it and they read the set
  // again (lookupObject, the walk of a ref vector), and ZrRefVector::open
  // announces a vector's members while it holds it.
  ZrRecursiveMutex m_lock;
  ZrResultSet* m_handle = nullptr;
  ZrDsId m_addingPath;
  std::map<std::wstring, std::shared_ptr<ZrRsObject>> m_entries;
  std::vector<ZrResultSetListener*> m_listeners;
};

class ZrResultSet {
 public:
  // Takes the implementation over and makes this the handle its objects link to.
  explicit ZrResultSet(std::unique_ptr<ZrRsImpl> impl);
  ZrResultSet(const ZrResultSet&) = delete;
  ZrResultSet& operator=(const ZrResultSet&) = delete;
  virtual ~ZrResultSet();

  ZrRsImpl& impl() const { return *m_impl; }
  ZrRecursiveMutex& lock() const { return m_impl->lock(); }
  void addListener(ZrResultSetListener* listener) { m_impl->addListener(listener); }
  void removeListener(ZrResultSetListener* listener) { m_impl->removeListener(listener); }
  ZrDatastoreObject* lookupObject(const ZrDsId& dsId) { return m_impl->lookupObject(dsId); }

 private:
  std::unique_ptr<ZrRsImpl> m_impl;
};
