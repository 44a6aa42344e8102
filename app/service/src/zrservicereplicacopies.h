#pragma once
// ZrServiceReplicaCopies: fills the replicas of file versions on the test
// service. A replica version (one naming its source group in "source_dsid",
// as the conflict copy a server save makes for an edit that lost) holds no
// bytes of its own; once the service stores the bytes of the source group's
// version of the same key, they are copied to where the service keeps the
// replica's version, which then is present on the service like any
// uploaded version, so every client downloads it.
//
// One standing query over the whole datastore, through a super-user
// session, follows the file groups with a replica waiting for its bytes
// (ZrCopyDestReady) and those whose stored version still owes a copy
// (ZrCopySourceReady). A replica whose source is not stored yet is noted in
// the source version's "copy_destinations" (replica id -> false), so that
// the source comes back to the query when its bytes arrive; the entry turns
// true once the copy is made, and goes when the replica no longer needs it.
// A replica is filled only from a group of its own bucket (the record is a
// client's word: it must not reach another user's bytes), and only when
// the source lies in every folder the replica lies in, so that no one
// reads the replica who may not read the source (within a bucket, access
// is granted per folder). A conflict copy the service's own conflict
// resolution made (ZrServiceConflictCopyNotes knows which) counts the
// folders its source lay in as the copy was made besides those it lies in
// now: the file may have moved before the bytes of the edit arrived. The
// bytes are read and written only where the service keeps the versions
// (ZrStorageManager::storageKeyOf), never at a key a record names.
//
// Thread safety: start and stop on the main thread; the groups are handled
// one at a time on the query's listener group.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zrserviceconflictcopynotes.h"

class ZrClientFailureStandingQuery;
class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;
class ZrRecord;
class ZrStorageManager;

class ZrServiceReplicaCopies {
 public:
  static constexpr wchar_t kQueryName[] = L"ZrServiceReplicaCopies groups";

  // conflictCopies: the conflict copies the service made (null: none).
  explicit ZrServiceReplicaCopies(std::shared_ptr<const ZrServiceConflictCopyNotes> conflictCopies);
  ~ZrServiceReplicaCopies();
  ZrServiceReplicaCopies(const ZrServiceReplicaCopies&) = delete;
  ZrServiceReplicaCopies& operator=(const ZrServiceReplicaCopies&) = delete;

  // Opens the session and the query.
  void start();
  // Closes the query (waiting for a group being handled) and the session;
  // once.
  void stop();

 private:
  enum class Fill { kFilled, kSourceNotStored, kRefused, kFailed };

  void handleGroup(std::unique_ptr<ZrRecord> record);
  // Fills every version of the replica that waits for its bytes.
  void fillReplica(const ZrDsId& replicaId);
  // Makes the copies the group's stored versions owe.
  void copyToDestinations(const ZrDsId& sourceId);
  // Copies the bytes of the source's version of the key into the replica's
  // version and sets its fields (the replica is not saved).
  Fill fill(ZrFileGroup& replica, const std::wstring& key, ZrFileGroup& source, std::wstring& written);
  // Saves the filled replica; false (logged, the written file removed) when
  // the save fails.
  bool saveFilled(ZrFileGroup& replica, const std::wstring& written);
  // Sets the source version's entry for the replica (true: copied, false:
  // owed) and saves the source when that changes it.
  void noteCopy(ZrFileGroup& source, const std::wstring& key, const ZrDsId& replicaId, bool copied);
  // The note of the replica's version key when the service made it as a
  // conflict copy of the source.
  std::optional<ZrServiceConflictCopyNotes::Note> madeHere(const ZrDsId& replicaId, const std::wstring& key,
                                                           const ZrDsId& sourceId) const;
  // The group at the id, or null (logged unless it is gone); status set.
  std::unique_ptr<ZrFileGroup> readGroup(const ZrDsId& id, int32_t& status);

  ZrStorageManager& m_storage;
  const std::shared_ptr<const ZrServiceConflictCopyNotes> m_conflictCopies;
  std::shared_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrClientFailureStandingQuery> m_groups;
  bool m_started = false;
};
