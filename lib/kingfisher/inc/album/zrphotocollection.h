#pragma once
// ZrPhotoCollection: a collection that shows pictures (an album, or a
// folder's gallery) together with the name of the vector that holds them
// ("files" for an album, "gallery" for a folder), and the operations that
// share such collections with other people by e-mail address. Sharing is
// done through request records saved with a datastore session; the service
// carries them out, and until then they are members of the collection's
// vectors "pending_shares", "pending_unshares" and "pending_access_updates".
//
// Permission sets: "default_perms" governs the collection's members (the
// people it is shared with), "public" and "anon" further audiences. A
// collection gets "default_perms" with its picture vector 1 (read),
// "comments" 3 (read and write), "share_list" 1 and collection permissions 1.
//
// Sharing with an address asks the service to add that address to the
// share list with "default_perms", and grants nothing wider: it neither
// opens the collection to anonymous readers nor lets the recipients share
// it on. A caller that means to give anonymous access asks for it with
// setAnonymousPermissions.
//
// The pending vectors are read only while the collection is in a result set
// (ZrRefVector); they are walked under the result set's lock, and every
// session call happens after it is released. Lines go to
// "client.photo_collection".
//
// Thread safety: a plain value that borrows its collection; the operations
// run on the caller's thread, which owns the collection (or the collection
// is in a result set, whose lock guards the walks).

#include <cstdint>
#include <string>
#include <vector>

#include "acl/zrpermissionsset.h"

class ZrCollection;
class ZrDatastoreSession;

class ZrPhotoCollection {
 public:
  // The picture vectors.
  static constexpr wchar_t kAlbumPictures[] = L"files";
  static constexpr wchar_t kFolderPictures[] = L"gallery";
  // Entries of the permission sets besides the picture vector.
  static constexpr wchar_t kComments[] = L"comments";
  static constexpr wchar_t kShareList[] = L"share_list";
  // The sets a permission-set update request may carry.
  static constexpr wchar_t kPublicPermsKey[] = L"public";
  static constexpr wchar_t kAnonymousPermsKey[] = L"anon";
  // What a request is created with: the service has not carried it out yet.
  static constexpr uint32_t kRequestPending = 1;

  // The collection is borrowed and must outlive the value.
  ZrPhotoCollection(ZrCollection* collection, std::wstring membership)
      : m_collection(collection), m_membership(std::move(membership)) {}

  ZrCollection* collection() const { return m_collection; }
  const std::wstring& membership() const { return m_membership; }

  // The collection's "default_perms" becomes the default set (see above),
  // replacing any earlier one.
  void initDefaultPermissions() const;
  // Whether the entry may be written: the collection's "default_perms", or
  // the one of the first pending permission-set update that carries one,
  // walking the updates in order until the set in hand has the entry; true
  // when that set's entry has the write bit (2).
  bool isWritable(const std::wstring& entry) const;
  // Asks for anonymous access as wide as the default one (the picture
  // vector and "comments" 3 where writable, else 1; "share_list" 1), sets
  // the collection's "reshare" flag and saves the collection.
  void setAnonymousPermissions(ZrDatastoreSession& session) const;
  // Saves a new permission-set update request for the collection with the
  // changes merged into the sets the collection has (or the first pending
  // update carries; that update's record is removed, the new request takes
  // its place). An empty change set changes nothing of its set; every change
  // set's collection permissions become 1.
  void updatePermissionSets(ZrPermissionsSet anonymousChanges, ZrPermissionsSet defaultChanges,
                            ZrPermissionsSet publicChanges, ZrDatastoreSession& session) const;
  // The collection leaves the targets of the first pending share request and
  // of the first pending unshare request for the address and
  // "default_perms"; each request changed is saved.
  void cancelPendingShareRequests(const std::wstring& address, ZrDatastoreSession& session) const;
  // True when the collection does not lie below the session's working id:
  // another user's collection shared to this one. An empty working id is
  // logged.
  bool isReshare(ZrDatastoreSession& session) const;

  // One share request for the address (trimmed of blanks, tabs and line
  // ends, lower case) with the message, "default_perms" and an invitation
  // e-mail, whose targets are the collections; each collection first leaves
  // the earlier pending requests for the address. The request's save status
  // (0 when saved); a failure is logged. An address that is empty once
  // trimmed, an empty list or a null collection saves nothing and answers
  // ZrVolume::ERROR (3), with an error line.
  static int32_t shareCollections(ZrDatastoreSession& session, const std::vector<ZrPhotoCollection>& collections,
                                  const std::wstring& address, const std::wstring& message);
  // One unshare request for the address and "default_perms" whose targets
  // are the collections, after the same cancellation. The save status; bad
  // input as for shareCollections.
  static int32_t unshareCollections(ZrDatastoreSession& session, const std::vector<ZrPhotoCollection>& collections,
                                    const std::wstring& address);

  // The client library's entry points: albums, with their "files".
  static int32_t sharePhotoCollections(const std::wstring& address, const std::wstring& message,
                                       ZrDatastoreSession& session, const std::vector<ZrCollection*>& collections);
  static int32_t unsharePhotoCollection(ZrCollection* collection, const std::wstring& address,
                                        ZrDatastoreSession& session);

  // The address as a request carries it: trimmed at both ends of blanks,
  // tabs, carriage returns and newlines, and lower case.
  static std::wstring normalizedAddress(const std::wstring& address);

 private:
  ZrCollection* m_collection;
  std::wstring m_membership;
};
