#pragma once
// ZrFsLocalFolders: where the sync engine puts datastore objects that have
// no local mapping of their own, and the making of their folders. A cloud
// folder opened through the virtual drive gets a directory below the temp
// mapped folders area named after the unique part of its topmost folder's
// id, with the names of the folders below it; a file group kept in the temp
// monitored area lies at the area + the unique part of its id + its name.
// Names and ids from records become path components only when they are
// plain names (ZrFsLocalNames), and a folder is made only where its root
// holds it without a link on the way. Also sets the virtual-drive cache's
// size. Logger "fs.sync".
//
// Thread safety: called on the caller's thread (the client library's
// module, the virtual drive, the desktop options); the collaborators guard
// themselves and nothing here is kept between calls.

#include <cstdint>
#include <memory>
#include <string>

#include "sync/zrfssynccontext.h"

class ZrDatastoreObject;
class ZrDsId;
class ZrFsFilePath;

class ZrFsLocalFolders {
 public:
  // How far the walks up through "filefolder" parents go.
  static constexpr int kMaxAncestors = 100;

  // Nothing in the context is owned; all of it outlives the object.
  explicit ZrFsLocalFolders(const ZrFsSyncContext& context);

  // The full path of the object's record when it has one; else its
  // parent's local path followed by its name; else (no ancestor has a local
  // path) the unique part of its id, a relative result. False for a null
  // object, a name or id that is no plain path component, or a chain of
  // parents too long.
  bool buildLocalPath(const ZrDatastoreObject* object, std::wstring& out);
  // The topmost "filefolder" ancestor of id that loads (id itself when it
  // has no parent); false when id does not load.
  bool findTopAncestor(const ZrDsId& id, ZrDsId& top);
  // The working copy's path of a file group in the temp monitored area;
  // false for anything else.
  bool deriveTempMonitoredPath(const ZrDsId& id, std::wstring& out);

  // True when the folder's local directory exists with its record
  // afterwards; its parents are made first.
  bool createFolder(const ZrDsId& id);
  // Maps a root folder, or a shared folder, that has no local root below
  // the temp mapped folders area; true when it is mapped afterwards.
  bool syncUnmappedRootFolder(const ZrDsId& id);

  // The cache cleaner's maximum becomes the size in bytes, its target 80 %
  // of that; nothing happens without a cleaner.
  void setVirtualDriveCacheSize(int64_t gibibytes);

 private:
  bool buildLocalPathAt(const ZrDatastoreObject& object, std::wstring& out, int depth);
  bool createFolderAt(const ZrDsId& id, int depth);
  // Makes the folder at path (with its missing parents when asked),
  // announcing the add; false unless it is made or was there.
  bool makeDirectory(const ZrFsFilePath& path, bool createParents);
  // Saves a record of the folder at path for object unless the database
  // holds one for the path.
  bool saveFolderRecord(const ZrDatastoreObject& object, const ZrFsFilePath& path);
  // Whether path lies in the temp mapped folders area (or, outside it,
  // directly in a folder that is no link), so that it may be made.
  bool mayMake(const ZrFsFilePath& path);
  std::unique_ptr<ZrDatastoreObject> load(const ZrDsId& id);

  const ZrFsSyncContext m_context;
};
