#pragma once
// ZrPublicFiles: the account's collection of public items. Every bucket has
// one, named "PublicFiles", at publicFilesDsId(bucket): the bucket's working
// id followed by "/publicfiles". An item is public while it is a member of
// the collection's vector "public_ro" (not single-entry, rank 0); the
// collection's record holds nothing of its own beyond ZrCollection's fields.
//
// makePublic and makePrivate change only the object handed to them (its
// memberships and its public-link settings, ZrWebLinkInfo); saving the
// object carries the change. Objects that can be reached by a public link
// are folders (ZrShareableViaWebLink) and file groups; any other object only
// gains or loses the membership.
//
// Thread safety: none for the collection, which belongs to one thread at a
// time; the functions work on an object the caller holds.

#include <cstdint>

#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"

class ZrDatastoreObject;

class ZrPublicFiles : public ZrCollection {
 public:
  static constexpr wchar_t kPublicFilesName[] = L"PublicFiles";
  // The id component below the bucket's working id.
  static constexpr wchar_t kDsIdComponent[] = L"publicfiles";
  // The vector whose members are the public items.
  static constexpr wchar_t kPublicVector[] = L"public_ro";

  // A collection named "PublicFiles", without an id.
  ZrPublicFiles();
};

// The bucket's working id followed by "/publicfiles".
ZrDsId publicFilesDsId(int32_t bucket);

// Makes the object a member of "public_ro" in the public-files collection
// of its own bucket (bucket -1 for an object without an id), reviving a
// removed membership there, and gives an object that can have a public link
// new, empty link settings when it has none. Doing it twice changes nothing
// more.
void makePublic(ZrDatastoreObject& object);
// Marks every "public_ro" membership of the object removed, whichever
// collection holds it, and takes the expiry ("exp" 0) and the password off
// its link settings; the settings themselves, their "ac" and
// "notifyEnabled", stay.
void makePrivate(ZrDatastoreObject& object);
// Whether the object has a "public_ro" membership that is not removed, in
// any collection.
bool isPublic(const ZrDatastoreObject& object);
// The names the client library and the virtual drive ask it by.
inline bool hasPublicMembership(const ZrDatastoreObject& object) { return isPublic(object); }
inline bool hasPublicReadOnlyLink(const ZrDatastoreObject& object) { return isPublic(object); }
