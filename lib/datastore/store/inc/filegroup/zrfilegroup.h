#pragma once
// ZrFileGroup: the datastore object of a file. It holds every version of the
// file as a ZrFileInfo in two maps keyed by version key: the versions that
// exist only on this computer ("local_map", a local field) and those shared
// with the service ("global_map"), with the key of the head version
// ("last_key", flags exactly 5: local and manually resolved, so no merge
// carries it), the file's times, media type, pruning bookkeeping and quota
// marks, the common file-system part (ZrFsCommonFile) and the change history.
// It also offers static operations that read a stored group record directly:
// the head revisions of "global_map", whether a key was pruned, one
// version's record, the head's key and the versions a save adds.
//
// Versions are added under keys the installed ZrFileKeySource hands out
// (updateFile), each following the version it was made from; the group's
// "last_key" is left to the caller or to conflict resolution. Lines go to
// "datastore.file.group".
//
// Saving keeps the record's field of a removed version with a null value
// (and the flags and unexchanged fields of the versions still there);
// loading skips null versions. A version record without "total_size" makes
// the whole load throw ZrRecordException.
//
// Thread safety: none; a group belongs to one thread at a time (each reader
// gets its own object), and so does a group record. Pointers returned by the
// lookups point into the maps and stay valid until that entry is erased or
// the maps are replaced.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "change/zrchangetrackableobject.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfscommonfile.h"
#include "filegroup/zrprunedversionslist.h"
#include "smallrecord/zrweblinkinfo.h"
#include "storage/zrmediainfo.h"
#include "storage/zrmediatype.h"
#include "text/zrunicode.h"

class ZrObjectType;
class ZrRecord;

class ZrFileGroup : public ZrDatastoreObject, public ZrFsCommonFile, public ZrChangeTrackableObject {
 public:
  // Versions by key, in UTF-16 order of the keys.
  using FileInfoMap = std::map<std::wstring, ZrFileInfo, zr::Utf16Less>;
  // Version keys, in UTF-16 order.
  using KeySet = std::set<std::wstring, zr::Utf16Less>;
  // Media information by main media type ("video"), shared with others.
  using MediaInfoMap = std::map<std::wstring, std::shared_ptr<ZrMediaInfo>, zr::Utf16Less>;
  // Highest pruned counter by decimal volume id.
  using PrunedVersions = std::map<std::wstring, int64_t, zr::Utf16Less>;

  // Walks every version of "global_map", then every one of "local_map", in
  // key order. Any change to the maps' structure invalidates it.
  class FileInfoIterator {
   public:
    explicit FileInfoIterator(ZrFileGroup& group);
    // The next version: its key, whether it is from "global_map", and a
    // pointer into the map. False when all were walked.
    bool next(std::wstring& key, bool& fromGlobal, ZrFileInfo*& info);

   private:
    ZrFileGroup& m_group;
    FileInfoMap::iterator m_position;
    bool m_inGlobal = true;
  };

  ZrFileGroup();
  ZrFileGroup(const ZrFileGroup&) = delete;
  ZrFileGroup& operator=(const ZrFileGroup&) = delete;
  ~ZrFileGroup() override;

  void exchange(ZrRecordExchange& ex) override;

  // ---- Replication (zrfilegroupreplication.h) ----
  // Makes destination (to live at destinationId) a replica of this group
  // holding the selected versions of "global_map" and every version whose
  // "dep_parent" is selected; the others are removed from it. The replica
  // takes this group's fields with change id 0, no creator or creating
  // agent, no "local_map", "local_replica" set, no pruned versions, no
  // public web-link memberships and an emptied change history; each replica
  // version names this group in "source_dsid" and holds no contents or
  // transfer state, and keeps its "previous_key". Each copied version of
  // this group gets destinationId -> false in "copy_destinations". Nothing
  // is saved.
  virtual void replicateFileGroup(const ZrDsId& destinationId, ZrFileGroup& destination, const KeySet& selected);
  // replicateFileGroup with every key of the source's "global_map".
  static void replicateAllVersions(ZrFileGroup& source, const ZrDsId& destinationId, ZrFileGroup& destination);

  // An empty key gives the first version of the local map, else of the
  // global map, and receives that version's key. Otherwise the local map's
  // version of the key, else the global map's. Null (logged) when there is
  // none.
  ZrFileInfo* getFileInfo(std::wstring& key);

  // getFileInfo of a copy of the key; null for a null key.
  ZrFileInfo* getFileInfoByKey(const wchar_t* key);
  // The version of "last_key" (the first one when it is empty).
  ZrFileInfo* getLastFileInfo() { return getFileInfoByKey(m_lastKey.c_str()); }
  bool isOverQuota() const { return m_overQuota || m_sharedFolderOverQuota; }

  const std::wstring& getLastKey() const { return m_lastKey; }
  void setLastKey(const std::wstring& key) { m_lastKey = key; }
  int64_t getLastModified() const { return m_lastModified; }
  void setLastModified(int64_t seconds) { m_lastModified = seconds; }
  int64_t getDateDeleted() const { return m_dateDeleted; }
  void setDateDeleted(int64_t seconds) { m_dateDeleted = seconds; }
  bool isMonitoredTemporary() const { return m_monTmp; }
  void setMonitoredTemporary(bool temporary) { m_monTmp = temporary; }
  bool isLocalReplica() const { return m_localReplica; }
  void setLocalReplica(bool replica) { m_localReplica = replica; }
  bool getOverQuota() const { return m_overQuota; }
  void setOverQuota(bool over) { m_overQuota = over; }
  bool getSharedFolderOverQuota() const { return m_sharedFolderOverQuota; }
  void setSharedFolderOverQuota(bool over) { m_sharedFolderOverQuota = over; }
  bool getDeleteAfterReplication() const { return m_delAfterReplication; }
  void setDeleteAfterReplication(bool del) { m_delAfterReplication = del; }
  PrunedVersions& getPrunedVersions() { return m_prunedVersions; }
  const ZrMediaType* getMediaType() const { return m_mediaType.get(); }
  // Replaces the media type with a copy; a video type also gets a new
  // ZrVideoInfo in "mi_map" under its main type, replacing the one there.
  void setMediaType(const ZrMediaType& type);
  MediaInfoMap& getMediaInfoMap() { return m_mediaInfoMap; }
  const ZrWebLinkInfo* getWebLinkInfo() const { return m_webLink.get(); }
  void setWebLinkInfo(std::unique_ptr<ZrWebLinkInfo> link) { m_webLink = std::move(link); }

  // ---- Version chains ----
  // Stores a copy of the version in "global_map" under the key; nothing
  // (an error line) when either map holds the key already.
  void addGlobalFile(const ZrFileInfo& version, const std::wstring& key);
  // Erases the key from "local_map" when it is there, else from
  // "global_map"; an error line when neither holds it.
  void removeFile(const std::wstring& key);
  // Adds the version under a new key (written to newKey) following
  // previousKey: the version's "previous_key" becomes previousKey, its
  // "time_added" the current time, and its "last_modified" the group's.
  // False, with nothing changed, when the key source gives no key.
  bool updateFile(ZrFileInfo& version, const std::wstring& previousKey, std::wstring& newKey);
  // updateFile following getLastLocalKey.
  bool updateFile(ZrFileInfo& version, std::wstring& newKey);
  // The newest version of the head's chain that this computer holds in its
  // synced folder ("have_local_copy" set, "cache_name" "Cache None"),
  // walking effective previous keys from "last_key"; empty when the walk
  // reaches no such version, a missing one, or kMaxChainSteps versions (a
  // cycle in damaged data).
  std::wstring getLastLocalKey();
  static constexpr int kMaxChainSteps = 100;
  // The object type registered for ZrFileGroup.
  static ZrObjectType getFileGroupObjectType();
  // Whether the record loads as a file group one of whose versions (either
  // map) passes the test; false for a record that does not load as one.
  static bool anyVersionOf(const ZrRecord& record, const std::function<bool(const ZrFileInfo&)>& test);

  FileInfoMap& getLocalMap() { return m_localMap; }
  const FileInfoMap& getLocalMap() const { return m_localMap; }
  FileInfoMap& getGlobalMap() { return m_globalMap; }
  const FileInfoMap& getGlobalMap() const { return m_globalMap; }

  // ---- Operations on a stored group record ----
  // The versions of "global_map" that no other version follows. A version is
  // a field named "!..." without the deleted mark that holds a sub-record;
  // every version's previous key ("local_previous_key" when set, else
  // "previous_key") is followed. Pruned (obsolete) versions, versions marked
  // "not_head_revision" and versions cut off by conflict resolution
  // ("previous_key" "!branch") are never heads. Empty without "global_map".
  static KeySet getHeadRevisions(const ZrRecord& group);
  // The head revision when getHeadRevisions would give exactly one (its
  // key to key); false, with key untouched, otherwise.
  static bool getSoleHeadRevision(const ZrRecord& group, std::wstring& key);
  // Whether the key names a version that pruning has dropped: "pruned_versions"
  // holds, under the key's volume id, a counter at least as high as the key's.
  // Texts that are not version keys are not obsolete.
  static bool isObsoleteKey(const std::wstring& key, const ZrRecord& group);
  // The version stored under the key in "global_map", sharing the group's
  // buffer (a change to it copies first). False, with version unbound, when
  // the map or the version is missing or holds no sub-record.
  static bool getVersionRecord(const ZrRecord& group, const std::wstring& key, ZrRecord& version);
  // The text of "last_key"; false, with key untouched, without one.
  static bool readLastKey(const ZrRecord& group, std::wstring& key);
  // The versions of the new record's "global_map" that are not local fields
  // and that the old record's "global_map" lacks (every one when the old
  // record has none), in key order.
  static KeySet getNewVersionKeys(const ZrRecord& newGroup, const ZrRecord& oldGroup);
  // Loads the version of the key from "global_map", else "local_map"; false,
  // with info untouched, when neither holds it.
  static bool readFileInfo(const ZrRecord& group, ZrFileInfo& info, const wchar_t* key);
  // The record held in the named field ("pruned_versions" or
  // "client_pruned_versions"); an empty record when there is none.
  static ZrRecord readPrunedVersions(const ZrRecord& group, const char* field);
  // A client keeps "client_pruned_versions" (local); a server "pruned_versions".
  static ZrPrunedVersionsList prunedVersionsField(bool client);

  // ---- Conflict resolution of a stored group record ----
  // Resolves the heads of saved (the group being saved; stored: the group
  // as it was stored, an empty record for a new one) in place. One head
  // becomes "last_key", with its "last_modified". Several are settled by
  // resolveHeadRevisions: new versions from the volume of the stored head
  // are that volume's later edits (the highest counter wins); one new head
  // from another volume is cut off ("previous_key" "!branch" on every new
  // version of the save) and carried into a conflict copy, returned in
  // branch with its key in branchKey (the function then returns true and
  // leaves "last_key" as it was). Every version ends marked
  // "did_conflict_resolution". Throws ZrFileConflictResolutionException
  // when the heads cannot be settled (several new heads from other volumes,
  // or several heads none of which is new); saved may then carry some
  // "!branch" marks already.
  static bool resolveConflicts(ZrRecord& saved, const ZrRecord& stored, ZrRecord& branch, std::wstring& branchKey);
  // The first of getHeadRevisions; empty when there is none.
  static std::wstring getFirstHeadRevision(const ZrRecord& group);
  // Sets "did_conflict_resolution" on every version record of "global_map",
  // keeping the fields' flags.
  static void markConflictResolved(ZrRecord& group);

 private:
  // The several-heads step of resolveConflicts over the bound "global_map"
  // of saved; newLastKey is set when a head was chosen, branchKey when one
  // was branched off into branch.
  static void resolveHeadRevisions(ZrRecord& saved, const ZrRecord& stored, ZrRecord& branch, ZrRecord& versions,
                                   const KeySet& heads, std::wstring& newLastKey, std::wstring& branchKey);

  FileInfoMap m_localMap;
  FileInfoMap m_globalMap;
  MediaInfoMap m_mediaInfoMap;
  std::unique_ptr<ZrMediaType> m_mediaType;
  int64_t m_lastModified = 0;
  int64_t m_dateDeleted = 0;
  bool m_monTmp = false;
  bool m_localReplica = false;
  bool m_overQuota = false;
  bool m_sharedFolderOverQuota = false;
  std::wstring m_lastKey;
  PrunedVersions m_prunedVersions;
  bool m_delAfterReplication = false;
  std::unique_ptr<ZrWebLinkInfo> m_webLink;
};
