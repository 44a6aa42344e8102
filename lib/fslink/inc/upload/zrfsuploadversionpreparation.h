#pragma once
// ZrFsUploadVersionPreparation: the steps that turn a changed local file
// into a new version of its file group, for the engine's upload queue
// (ZrFsUploadQueue is built on it and uses none of its own containers
// here): find or create the file's group, choose the key the new version
// descends from (the base key), add the version, link the local file to it
// under a key of the sync storage provider "FsSync" (so the version has no
// bytes of its own: its contents are read from the synced file when it is
// uploaded), and save the engine's record and the group.
//
// The inputs of each step are the file's engine record R (ZrFsInfo), its
// path P and its group. linkAndSave saves R with kUploadPending (0x40) and
// the new key before the group and clears it (with kFirstSavePending and
// kDownloadNameConflict) only after the group is saved, so a stop between
// the saves leaves the mark that a version of the file waits for upload.
// A link that fails because the file cannot be opened (another program
// holds it) marks the version locked_by_user, which the caller saves with
// the group when it holds the version back; the first link that succeeds
// clears it. Lines go to "fs.sync.upload.queue".
//
// Thread safety: one step at a time, on the "fs" pool; the collaborators
// guard themselves.

#include <memory>
#include <string>

class ZrDatastoreSession;
class ZrFileGroup;
class ZrFileInfo;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsFilePath;
class ZrFsInfo;
class ZrFsUploadEngine;
class ZrStorageManager;
class ZrStorageProvider;

class ZrFsUploadVersionPreparation {
 public:
  // session: the engine's datastore session; storage: the storage manager
  // (null: the process's); disks: null for the process's.
  ZrFsUploadVersionPreparation(ZrFsUploadEngine& engine, ZrDatastoreSession& session, ZrFsDb& db,
                               ZrStorageManager* storage = nullptr, ZrFsDiskManager* disks = nullptr);
  virtual ~ZrFsUploadVersionPreparation();
  ZrFsUploadVersionPreparation(const ZrFsUploadVersionPreparation&) = delete;
  ZrFsUploadVersionPreparation& operator=(const ZrFsUploadVersionPreparation&) = delete;

  // The group of R's datastore id, read through the session; null when it
  // cannot be read or is no file group.
  std::unique_ptr<ZrFileGroup> getFileGroup(const ZrFsInfo& record);
  // A new, unsaved group for a file never saved: under the record of P's
  // parent folder, with R's reserved id, hidden from R's attributes. Null
  // (logged) when the parent has no record or no object could be made.
  std::unique_ptr<ZrFileGroup> createFileGroup(const ZrFsInfo& record, const ZrFsFilePath& path);
  // The key the new version descends from: R's file key when the group
  // has it; empty for a file never saved or a conflict file; else the
  // newest version with a local copy in a synced folder; else the head
  // when this computer made it. False (logged) when none applies.
  bool chooseBaseKey(const ZrFsInfo& record, ZrFileGroup& group, std::wstring& baseKey);
  // The newest version, walking back from the head, that has a local copy
  // under a key of the sync storage provider; false when none.
  bool findLastLocalKey(ZrFileGroup& group, std::wstring& key);
  // Adds a version made on this computer after the base (a conflict file
  // made here starts a new chain, unless its base is a head made here, which
  // it follows); false (logged) when it cannot be added.
  bool createVersion(std::wstring& newKey, const std::wstring& baseKey, const ZrFsInfo& record, ZrFileGroup& group);
  // Links the version to the file through a key of the sync storage
  // provider; false (logged) when the file cannot be linked now. Throws
  // ZrStorageException when the provider is not registered.
  bool linkToStorageKey(const ZrFsFilePath& path, ZrFileGroup& group, ZrFileInfo& version, const std::wstring& key);
  // Links the version of key and saves R and the group as described
  // above; false when the link failed (to be tried again). Throws
  // ZrDatastoreException when the version is missing or a save fails.
  bool linkAndSave(const ZrFsFilePath& path, const ZrFsInfo& record, ZrFileGroup& group, const std::wstring& key);

 protected:
  // The version of key, local map first; null (without a log line) when
  // the group has none or the key is empty.
  static ZrFileInfo* findVersion(ZrFileGroup& group, const std::wstring& key);
  // Whether no other version of the group follows the version of key.
  static bool isHeadRevision(ZrFileGroup& group, const std::wstring& key);

  ZrFsUploadEngine& engine() const { return m_engine; }
  ZrDatastoreSession& session() const { return m_session; }
  ZrFsDb& db() const { return m_db; }
  ZrFsDiskManager* disks() const { return m_disks; }

 private:
  ZrStorageProvider* syncProvider();

  ZrFsUploadEngine& m_engine;
  ZrDatastoreSession& m_session;
  ZrFsDb& m_db;
  ZrStorageManager* const m_storage;
  ZrFsDiskManager* const m_disks;
};
