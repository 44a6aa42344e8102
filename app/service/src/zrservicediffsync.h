#pragma once
// ZrServiceDiffSync: the test service's end of differential sync and of the
// file removal requests, each a standing query over the whole datastore
// through a super-user session, started with the core and stopped before it.
//
// A ZrDiffSyncRequest
//  - in state 1 (signature pending): the rsync signature of the target
//    group's version before target_key is stored as the request's version
//    "signature" and the state becomes 2;
//  - in state 3 (patch pending) once its "delta" version is present: the
//    previous version patched with the delta is hashed (Merkle-tree SHA-1)
//    and, when the root equals the target version's hash, stored as the
//    target version's contents (present on the server), and the state
//    becomes 4. The delta and the target's size are the client's: the
//    patch stops once it would outgrow that size, and a patched file whose
//    hash does not match never replaces what the target's key holds. When
//    the group is not saved, the patched file stays at the key while the
//    group still has the version (a whole upload of it writes the same key
//    and may have saved it as stored meanwhile).
// Any failure sets state 5 with an error line. Other states are left alone.
// A request acts only on a group of the bucket it was saved in (a target in
// another bucket fails it), and the files it reads and writes lie where the
// service keeps the versions it names (the key it makes from the group's
// path and the version key); a version whose record names another storage
// key is taken for absent.
//
// A ZrFileRemovalRequest has its stored contents removed and is then
// removed itself. Contents are removed only when the request lies in the
// bucket of the group it names, its storage key is the one the service
// derives for that group and version (ZrStorageManager::storageKeyOf), and
// the group no longer has that version nor refers to the key (the request
// is a client's record: it must not reach another user's files or contents
// still in use); any other request is removed unheeded.
//
// Thread safety: start and stop on the main thread; the requests are
// handled on the queries' listener groups (one at a time per query).

#include <memory>
#include <string>

class ZrClientFailureStandingQuery;
class ZrDatastoreSession;
class ZrDiffSyncRequest;
class ZrFileGroup;
class ZrFileInfo;
class ZrRecord;
class ZrStorageManager;

class ZrServiceDiffSync {
 public:
  static constexpr wchar_t kRequestQueryName[] = L"ZrServiceDiffSync requests";
  static constexpr wchar_t kRemovalQueryName[] = L"ZrServiceDiffSync file removals";

  ZrServiceDiffSync();
  ~ZrServiceDiffSync();
  ZrServiceDiffSync(const ZrServiceDiffSync&) = delete;
  ZrServiceDiffSync& operator=(const ZrServiceDiffSync&) = delete;

  // Opens the session and both queries.
  void start();
  // Closes the queries (waiting for a request being handled) and the
  // session; once.
  void stop();

 private:
  void handleRequest(std::unique_ptr<ZrRecord> record);
  void handleRemoval(std::unique_ptr<ZrRecord> record);

  // State 1: false (logged) when the signature could not be made.
  bool makeSignature(ZrDiffSyncRequest& request);
  // State 3 with the delta present: false (logged) on any failure.
  bool applyDelta(ZrDiffSyncRequest& request);
  // The file of the group's version that the service holds: the version is
  // present on the service and its storage key is the one the service
  // makes for the group and version key; "" otherwise (a mismatch logged).
  std::string storedPath(ZrFileGroup& group, const std::wstring& versionKey);
  // Whether the target group, read again, still has the target version;
  // true when it cannot be read (logged), so that nothing a record may name
  // is removed on a guess.
  bool hasVersion(const ZrDiffSyncRequest& request);
  // The target group, or null (logged).
  std::unique_ptr<ZrFileGroup> readTarget(const ZrDiffSyncRequest& request);
  // Sets the state and saves the request; false (logged) when the save fails.
  bool saveState(ZrDiffSyncRequest& request, int32_t state);
  void fail(ZrDiffSyncRequest& request, const std::wstring& why);

  ZrStorageManager& m_storage;
  std::shared_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrClientFailureStandingQuery> m_requests;
  std::unique_ptr<ZrClientFailureStandingQuery> m_removals;
  bool m_started = false;
};
