#pragma once
// ZrFsUploadEngine: what the upload path asks of the sync engine core: the
// new file object of a never-saved file (createFileObject of the engine's
// datastore helpers), the save of a file group to the local volume
// (saveToVolume, through the query manager, which records the object's
// client change id), this computer's workspace and the user-interface
// message publisher (both held by the engine's manager), the engine's
// reading of a file's state from the disk (getExtendedFileInfo) and the
// clearing of a group's local-copy marks before the file on disk takes new
// contents (clearLocalCopyMarks). The engine implements it; tests give
// their own.
//
// Thread safety: called on the "fs" pool; the implementation guards its
// own state.

#include <memory>
#include <string>

#include "fsevent/zrfsstatus.h"

class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;
class ZrFsFilePath;
class ZrFsInfo;
class ZrUiMessagePublisher;

class ZrFsUploadEngine {
 public:
  virtual ~ZrFsUploadEngine() = default;

  // A new, unsaved file group named name, a child of the parent folder,
  // with the reserved id (a new one when it is empty) and of the type that
  // suits the name (file, photo or music); false with object null when
  // none could be made.
  virtual bool createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& object, const ZrDsId& parentId,
                                const ZrDsId& reservedId) = 0;
  // Saves the group to the local volume through the session; false (logged
  // "failed saving ...") when it was not saved.
  virtual bool saveToVolume(ZrFileGroup& group, ZrDatastoreSession& session) = 0;
  // The workspace of this computer (empty until it is known).
  virtual ZrDsId getWorkspace() = 0;
  // The registered user-interface message publisher; null when there is
  // none.
  virtual ZrUiMessagePublisher* getUiMessagePublisher() = 0;
  // Reads the file's state from the disk into info: ZR_FS_OK, ZR_FS_EXCLUDED
  // for an item the engine does not handle, or the failure.
  virtual ZrFsStatus getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) = 0;
  // For each version of the group's local map kept in the synced folder
  // (cache name "Cache None") whose key differs from key (every one when key
  // is empty): no local copy, not released, no storage key. In memory only.
  virtual void clearLocalCopyMarks(ZrFileGroup& group, const std::wstring& key) = 0;
};
