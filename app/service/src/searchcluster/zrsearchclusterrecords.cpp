/*
 * Turns a datastore record into the document the search index holds, or into nothing when the
 * record is not to be indexed. documentOf drives the work: the record's type picks the index, the
 * loaded object gives the id, and the object's class decides which fields are filled in. Files and
 * folders get a second, plainer load when the first one yields no object, so their documents may
 * carry fewer fields. The helpers write into the document passed to them, and nothing is kept
 * between calls.
 */
#include "searchcluster/zrsearchclusterrecords.h"

#include <memory>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "folder/zrfolder.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "search/zrsearchfield.h"
#include "text/zrunicode.h"
#include "user/zruser.h"

namespace {
namespace searchclusterrecords {

// A differential sync request is a file group of its own, never a file.
constexpr wchar_t kDiffSyncRequestType[] = L"ZrDiffSyncRequest";
constexpr char kIdSeparator = '-';

// An empty value adds no entry, so the field is absent from the document instead of present and
// blank. A second call for the same field appends to its values.
void setText(ZrSearchClusterDocument& document, const char* field, const std::wstring& value) {
  if (!value.empty()) document.texts[field].push_back(value);
}

// The folder whose children's vector holds the object.
std::wstring parentOf(const ZrDatastoreObject& object) {
  for (const auto& entry : object.getMemberships()) {
    const ZrRefVectorMembership& membership = entry.second;
    // A membership can still be listed after it was removed, so without the first test an object
    // could report a folder it has left. The first match is returned.
    if (!membership.isRemoved() && membership.getVectorName() == ZrFolder::kFileFolderVector) {
      return membership.getOwner().getPath();
    }
  }
  return std::wstring();
}

// The lower-case text after the last dot, when the dot is not the name's
// first character.
std::wstring extensionOf(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  // "a.tar.GZ" gives "gz", while "readme", ".profile" and "name." give nothing.
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == name.size()) return std::wstring();
  return zr::foldCase(name.substr(dot + 1));
}

void addFileFields(ZrSearchClusterDocument& document, const ZrDatastoreObject& object, const ZrRecord& record) {
  document.numbers["bid"] = object.getBucketId();
  setText(document, "file", object.getName());
  setText(document, "parent", parentOf(object));
  // The type path comes from the record because the object may be a plain ZrDatastoreObject after
  // the fallback load.
  setText(document, "objtyp", record.getObjectTypePath());
}

void addFileGroup(ZrSearchClusterDocument& document, ZrFileGroup& group) {
  setText(document, "ext", extensionOf(group.getName()));
  // Zero counts as no time. The group's own time wins, the head version's fills in for it, and
  // with neither the field is left out. A group without a head version gets no size.
  int64_t modified = group.getLastModified();
  if (const ZrFileInfo* head = group.getLastFileInfo()) {
    document.numbers["size"] = head->getTotalSize();
    if (modified == 0) modified = head->getLastModified();
  }
  if (modified != 0) document.numbers["tmod"] = modified;
}

void addUser(ZrSearchClusterDocument& document, const ZrUser& user) {
  document.numbers["uid"] = user.getUserId();
  // Indexing the map creates the entry even for a user without addresses, which is why it is
  // erased again below when it stays empty.
  std::vector<std::wstring>& emails = document.texts["emails"];
  for (const auto& entry : user.getEmailAddrs()) {
    // The primary address goes to the front wherever the map lists it: a, b (primary), c becomes
    // b, a, c.
    if (entry.second.isPrimary())
      emails.insert(emails.begin(), entry.first);
    else
      emails.push_back(entry.first);
  }
  if (emails.empty()) document.texts.erase("emails");
  setText(document, "fnam", user.getFirstName());
  setText(document, "lnam", user.getLastName());
  setText(document, "nnam", user.getDisplayName());
  if (user.getCreationDate() != 0) document.numbers["cre"] = user.getCreationDate();
  setText(document, "loc", user.getLocale());
}

}  // namespace searchclusterrecords
}  // namespace

namespace scr = searchclusterrecords;

std::string ZrSearchClusterRecords::documentId(const ZrDsId& dsId) {
  std::wstring domain;
  int32_t bucket = -1;
  std::wstring unique;
  // Bucket 7 with the unique part "abc" becomes "7-abc". The domain is parsed but does not enter
  // the id.
  if (!ZrDsId::parse(dsId.getPath(), false, domain, bucket, unique) || bucket < 0 || unique.empty()) {
    return std::string();
  }
  return std::to_string(bucket) + scr::kIdSeparator + zr::toStandardUtf8(unique);
}

std::string ZrSearchClusterRecords::indexTypeOf(const ZrRecord& record) {
  const ZrObjectType& type = record.getObjectType();
  if (type.isA(ZrObjectType(kUserTypePath))) return zr::toNarrow(ZrSearchField::kUserIndex);
  if (type.isA(ZrObjectType(kFolderTypePath))) return zr::toNarrow(ZrSearchField::kFileIndex);
  // A differential sync request also passes the file group test, so it has to be excluded by name.
  if (type.isA(ZrObjectType(kFileGroupTypePath)) && !type.isA(std::wstring_view(scr::kDiffSyncRequestType))) {
    return zr::toNarrow(ZrSearchField::kFileIndex);
  }
  return std::string();
}

std::optional<ZrSearchClusterDocument> ZrSearchClusterRecords::documentOf(const ZrRecord& record) {
  ZrSearchClusterDocument document;
  document.indexType = indexTypeOf(record);
  if (document.indexType.empty()) return std::nullopt;
  std::unique_ptr<ZrDatastoreObject> object;
  try {
    // The call takes ownership of what it is given, so it gets a copy; the caller's record is read
    // again further down.
    object = ZrDatastoreObject::createFromRecord(std::make_unique<ZrRecord>(record));
  } catch (const ZrException&) {
    // A throwing load is treated like one that returns null: files and folders go on to the
    // fallback, a user ends without a document.
    object.reset();
  }
  if (!object && document.indexType == zr::toNarrow(ZrSearchField::kFileIndex)) {
    // A file or folder whose own fields do not all load is still found by
    // what every datastore object has.
    object = std::make_unique<ZrDatastoreObject>();
    try {
      object->load(record);
    } catch (const ZrException&) {
      return std::nullopt;
    }
    // This branch returns on its own, so it repeats the deletion and id checks of the normal path.
    if (object->isDeleted()) return std::nullopt;
    document.id = documentId(object->getDsId());
    if (document.id.empty()) return std::nullopt;
    scr::addFileFields(document, *object, record);
    // The object has the base class here and a cast could not tell a file from a folder, so the
    // record's type decides. A folder named "a.b" gets no extension.
    if (record.getObjectType().isA(ZrObjectType(kFileGroupTypePath))) {
      scr::setText(document, "ext", scr::extensionOf(object->getName()));
    }
    return document;
  }
  if (!object || object->isDeleted()) return std::nullopt;
  document.id = documentId(object->getDsId());
  if (document.id.empty()) return std::nullopt;
  if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) {
    scr::addFileFields(document, *group, record);
    scr::addFileGroup(document, *group);
  } else if (const auto* folder = dynamic_cast<const ZrFolder*>(object.get())) {
    scr::addFileFields(document, *folder, record);
    if (folder->getCreationTime() != 0) document.numbers["tmod"] = folder->getCreationTime();
  } else if (const auto* user = dynamic_cast<const ZrUser*>(object.get())) {
    scr::addUser(document, *user);
  } else {
    return std::nullopt;
  }
  return document;
}
