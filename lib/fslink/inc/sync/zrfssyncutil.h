#pragma once
// ZrFsSyncUtil: the sync engine's changes to datastore objects on behalf
// of local events: naming (in Unicode form C), renaming, moving between
// folders, finding a folder's child by name, creating the object of a new
// file, moving an object to the deleted items, and the per-version marks
// that say where a file's content lives (local copy, released copy, lock,
// on the server). Each operation loads what it needs through the query
// manager's "fs" session, changes the object in memory and saves it with
// ZrFsQueryManager::saveToLocalVolume, which notes its client change id.
// Failures are logged with the volume's status and reported by a false or
// null result; nothing throws. Logger "fs.sync.util".
//
// Thread safety: no state of its own beyond what it is given; called on
// the "fs" pool (the upload queue and the cache cleaner call it there too).

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "engine/zrfsfileobjecthelpers.h"

class ZrDatastoreObject;
class ZrFileGroup;
class ZrFileGroupMakerRegistry;
class ZrFsQueryManager;

class ZrFsSyncUtil : public ZrFsFileObjectHelpers {
 public:
  // The cache name of versions kept in the synced folder itself.
  static constexpr wchar_t kCacheNone[] = L"Cache None";
  // How far isForeignOrInGraveyard climbs.
  static constexpr int kMaxAncestors = 100;
  // The "sharefolder_perms" entry of a folder in the graveyard, and its bit.
  static constexpr wchar_t kGraveyardPermission[] = L"graveyard";
  static constexpr uint32_t kGraveyardPermissionMask = 2;

  // Neither is owned; both outlive the helpers.
  ZrFsSyncUtil(ZrFsQueryManager& query, const ZrFileGroupMakerRegistry& makers);
  ~ZrFsSyncUtil() override;
  ZrFsSyncUtil(const ZrFsSyncUtil&) = delete;
  ZrFsSyncUtil& operator=(const ZrFsSyncUtil&) = delete;

  // ---- Naming ----
  // The name in form C, in place (debug2: the input and the result, as
  // text and as UTF-16 units).
  static void normalizeName(std::wstring& name);
  // Sets the normalised name; false when the object (a file or folder)
  // already bears exactly that name.
  static bool setObjectName(const std::wstring& name, ZrDatastoreObject& object);
  // The folder holding the object in "filefolder"; false when none does.
  static bool getParentDsId(const ZrDatastoreObject& object, ZrDsId& out);

  // ---- Renaming and moving ----
  bool renameObject(const ZrDsId& id, const std::wstring& newName);
  bool renameLoadedObject(const std::wstring& newName, ZrDatastoreObject& object);
  // A file group whose extension changes (without regard to case) gets the
  // media type of the new name and loses its media information; true then.
  static bool updateMediaTypeForRename(const std::wstring& oldName, ZrDatastoreObject& object,
                                       const std::wstring& newName);
  // Moves the child's "filefolder" membership to the new parent, named name
  // when it is not empty, and saves it.
  bool reparentObject(const ZrDsId& child, const ZrDsId& newParent, const std::wstring& name);
  // The last child of the parent named name (normalised) other than the
  // object except (when given); false when none.
  bool findChildByName(const ZrDsId& parent, std::unique_ptr<ZrDatastoreObject>& out, const std::wstring& name,
                       const ZrDsId& except = ZrDsId());

  // ---- Creating ----
  // A new, unsaved object for the file name under the parent, of the class
  // its media type asks for, with id (a new one reserved in the user's
  // bucket when empty); false with out null when no id could be reserved.
  bool createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& out, const ZrDsId& parentId,
                        const ZrDsId& id);

  // ---- Deleting ----
  // Folders, file groups and shared-folder references: moved to the user's
  // recycle-bin folder, or only detached when foreign or in a graveyard,
  // stamped with the deletion time, saved.
  bool moveToDeletedItems(ZrDatastoreObject& object);
  // The object lies in another user's bucket, or below a folder in the
  // graveyard of a share.
  bool isForeignOrInGraveyard(const ZrDatastoreObject& object);

  // ---- Version marks of a file group (loaded, changed, saved) ----
  // The marks as local, released and locked save nothing when the group
  // already bears them (true then): each save comes back to the engine as
  // an update of the group.
  bool markFileObjectAsNotLocal(const ZrDsId& id, const std::wstring& skipThisKey);
  bool markFileInfoAsLocal(const ZrDsId& id, const std::wstring& fileKey);
  bool markFileInfoLocalCopyReleased(const ZrDsId& id, const std::wstring& fileKey);
  bool markFileInfoLocalCopyNotReleased(const ZrDsId& id, const std::wstring& fileKey);
  bool markFileInfoAsLocked(const ZrDsId& id, const std::wstring& fileKey);
  // ZrFsFileObjectHelpers.
  bool isKeyPresentOnServer(const ZrDsId& id, const std::wstring& fileKey) override;
  bool markFileObjectAsNotLocal(const ZrDsId& id) override { return markFileObjectAsNotLocal(id, std::wstring()); }

  // Versions of global_map not kept under "Cache None", other than
  // keyToKeep (all when empty): no local copy, not released, no storage key;
  // true when any changed.
  static bool clearLocalCopies(const std::wstring& keyToKeep, ZrFileGroup& group);
  // Clears locked_by_user on every version but keyToKeep; true when any
  // changed.
  static bool unlockOtherVersions(const std::wstring& keyToKeep, ZrFileGroup& group);
  static bool hasVersionOnServer(const ZrFileGroup& group);
  // The object of id as a file group; null (status set) when it cannot be
  // read or is of another class.
  std::unique_ptr<ZrFileGroup> loadFileGroup(const ZrDsId& id, int32_t& status);

  ZrFsQueryManager& query() const { return m_query; }

 private:
  ZrFsQueryManager& m_query;
  const ZrFileGroupMakerRegistry& m_makers;
};
