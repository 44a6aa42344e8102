#pragma once
// The membership helpers of folders: where an object (a file group or a
// folder) stands among the vectors "filefolder" (children), "gallery"
// (pictures the folder shows) and "graveyard" (deleted children) of its
// folder. Each changes only the object's own memberships; saving the object
// carries the change. Memberships are single-entry (an object has one
// parent) and of rank 0. Lines go to "libclient.folder".
//
// Thread safety: plain functions over an object the caller holds.

#include <memory>

class ZrChildSpec;
class ZrDatastoreObject;
class ZrDsId;

// The children of a folder, as every children query asks for them: the
// members of its "filefolder" vector, removed ones excluded, single-entry.
std::unique_ptr<ZrChildSpec> newFileFolderChildSpec(const ZrDsId& folderId);
// The same over "graveyard": the deleted children of a folder.
std::unique_ptr<ZrChildSpec> newGraveyardChildSpec(const ZrDsId& folderId);

// Makes the object a child of the folder (the folder need not be loaded).
void addFileFolderMembership(ZrDatastoreObject& object, const ZrDsId& folderId);
// Removes the object's "filefolder" membership in one folder, then makes it
// a child of the other.
void moveFileFolderMembership(ZrDatastoreObject& object, const ZrDsId& fromFolderId, const ZrDsId& toFolderId);
// Marks the object's "filefolder" and "gallery" memberships removed,
// whichever folders hold them.
void detachFromParents(ZrDatastoreObject& object);

// Deleting: the folder that holds the object in "filefolder" loses it from
// "filefolder" and "gallery" and keeps it in "graveyard". An object that is
// nobody's child is logged at error level and left as it is.
void moveToGraveyard(ZrDatastoreObject& object);
// Restoring: the folder that holds the object in "graveyard" takes it back
// into "filefolder", and an image (ZrImg) also into "gallery". An object in
// no graveyard is logged at error level and left as it is.
void restoreFromGraveyard(ZrDatastoreObject& object);
