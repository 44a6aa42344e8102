#pragma once
// ZrSearchClusterRecords: what of the service volume's records the search
// cluster stand-in indexes, and how a record becomes a document:
//  - a file group (ZrFileGroup, not a differential sync request) goes to
//    the file index "f": "bid" its bucket, "file" its name, "ext" the
//    lower-case text after the name's last dot (none for a name without a
//    dot after its first character), "tmod" its last modification time
//    (else the head version's), "size" the head version's total size,
//    "parent" the folder whose "filefolder" vector holds it, "objtyp" the
//    record's dotted type path;
//  - a folder (ZrFolder) goes to "f" as well, with "bid", "file", "parent",
//    "objtyp" and its creation time as "tmod";
//  - a user (ZrUser) goes to the user index "u": "uid" the user id,
//    "emails" every address (the primary one first), "fnam", "lnam", "nnam"
//    (the display name), "cre" the creation date and "loc" the locale.
// A file or folder record whose own fields do not all load is indexed by
// what every datastore object holds (bucket, name, parent, type; a file's
// extension). A deleted object has no document (the index drops it), nor
// has a record that does not load as a datastore object or whose id has no
// bucket and unique part.
//
// Thread safety: plain functions; any thread.

#include <optional>
#include <string>

#include "searchcluster/zrsearchclusterdocument.h"

class ZrDsId;
class ZrRecord;

class ZrSearchClusterRecords {
 public:
  // The record types followed (dotted type paths; subtypes included).
  static constexpr wchar_t kFileGroupTypePath[] = L"ZrFileGroup.ZrDatastoreObject";
  static constexpr wchar_t kFolderTypePath[] = L"ZrFolder.ZrCollection.ZrDatastoreObject";
  static constexpr wchar_t kUserTypePath[] = L"ZrUser.ZrDatastoreObject";

  // "<bucket>-<unique part>" of a datastore id; empty when it has no
  // bucket or no unique part.
  static std::string documentId(const ZrDsId& dsId);
  // The index type a record of this type goes to ("f", "u"); empty for a
  // type that is not indexed.
  static std::string indexTypeOf(const ZrRecord& record);
  // The record's document; none when it has none (see the file comment).
  static std::optional<ZrSearchClusterDocument> documentOf(const ZrRecord& record);
};
