#pragma once
// ZrFileInfoValidator: decides, before the upload queue retries a version
// whose upload keeps failing, whether the version's stored file can still be
// found. A file missing under its storage key gets ten minutes to appear:
// the first validation that finds it missing starts the key's window in a
// process-wide retry table, and the first one 600 s or more later saves a
// ZrInvalidUploadRecord for the version and answers that retrying must stop.
// Finding the file clears the key's window.
//
// One validator serves one validation; the caller builds it on its stack.
// validate answers true (retry) when the file exists, when the group or the
// version cannot be loaded or has no local copy, when the version's storage
// key changed meanwhile, or while the window runs; false once the record
// was saved (or its save attempted). A failure of the storage manager's
// existence check counts as a missing file, never as a found one. Times are
// wall-clock milliseconds of ZrClock::current().
//
// Logger "datastore.file_validator".
//
// Thread safety: validations may run on any thread at once; the retry table
// is guarded by one process-wide mutex, held only around the table itself
// (never across the storage manager's or the session's calls). A validator
// object belongs to one thread.

#include <memory>
#include <string>

#include "dsid/zrdsid.h"

class ZrDatastoreSession;
class ZrFileGroup;
class ZrFileInfo;
class ZrStorageManager;

class ZrFileInfoValidator {
 public:
  // How long a storage key may stay missing before the version is recorded
  // as an invalid upload.
  static constexpr int64_t kRetrySeconds = 600;

  // The session (not owned) reads the group and saves the record; storage
  // is asked whether the key exists (null: the process's storage manager).
  ZrFileInfoValidator(const ZrDsId& groupId, const std::wstring& versionKey, ZrDatastoreSession* session,
                      ZrStorageManager* storage = nullptr);
  ~ZrFileInfoValidator();
  ZrFileInfoValidator(const ZrFileInfoValidator&) = delete;
  ZrFileInfoValidator& operator=(const ZrFileInfoValidator&) = delete;

  // See the file comment. Only an exception of the session's save passes to
  // the caller.
  bool validate();

 private:
  // Reads the group and its version into m_fileGroup and m_fileInfo; false
  // (logged) when the group or the version is missing or the version has no
  // local copy.
  bool load();
  // The storage manager's answer; a failure of the check is logged and
  // counts as missing.
  bool storageKeyExists();
  // Saves the invalid-upload record; a failed status is logged.
  void recordInvalidUpload();

  const ZrDsId m_groupId;
  const std::wstring m_versionKey;
  ZrDatastoreSession* const m_session;
  ZrStorageManager* const m_storage;
  std::unique_ptr<ZrFileGroup> m_fileGroup;
  ZrFileInfo* m_fileInfo = nullptr;  // inside m_fileGroup
  std::wstring m_storageKey;
};
