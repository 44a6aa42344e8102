#pragma once
// ZrFileCacheGroupStore: how a file cache reads and saves the file groups of
// the versions it gives up. The cache stands below the datastore sessions,
// so whoever creates a cache hands it a store; ZrFileCacheSessionStore wraps
// an opened session (its agent name is ZrFileCache::agentName of the cache).
// Statuses are the volume statuses (0 success).
//
// Thread safety: called under the owning cache's lock, one call at a time.

#include <cstdint>
#include <memory>
#include <utility>

class ZrDatastoreObject;
class ZrDsId;

class ZrFileCacheGroupStore {
 public:
  virtual ~ZrFileCacheGroupStore() = default;

  // The object stored at the path.
  virtual int32_t getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path) = 0;
  // Saves the object at its own path.
  virtual int32_t saveObject(ZrDatastoreObject& object) = 0;
};

// A store over an owned session class with the datastore session's
// getObject and saveObject (ZrDatastoreSession), opened by the creator.
template <class Session>
class ZrFileCacheSessionStore final : public ZrFileCacheGroupStore {
 public:
  explicit ZrFileCacheSessionStore(std::unique_ptr<Session> session) : m_session(std::move(session)) {}

  int32_t getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path) override {
    return m_session->getObject(out, path);
  }
  int32_t saveObject(ZrDatastoreObject& object) override { return m_session->saveObject(object); }

 private:
  std::unique_ptr<Session> m_session;
};
