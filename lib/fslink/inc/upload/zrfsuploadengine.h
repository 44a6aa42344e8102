#pragma once
// ZrFsUploadEngine: what the preparation of an upload asks of the sync
// engine core: the new file object of a never-saved file (createFileObject
// of the engine's datastore helpers), the save of a file group to the local
// volume (saveToVolume, through the query manager, which records the
// object's client change id) and this computer's workspace (held by the
// engine's manager). The engine implements it; tests give their own.
//
// Thread safety: called on the "fs" pool; the implementation guards its
// own state.

#include <memory>
#include <string>

class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;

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
};
