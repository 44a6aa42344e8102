#pragma once
// ZrFileGroup: the datastore object of a file. It holds every version of the
// file as a ZrFileInfo in two maps keyed by version key: the versions that
// exist only on this computer and those shared with the service. So far it
// offers the version lookup that the file cache's references use, and the
// static operations that read a stored group record directly: the head
// revisions of "global_map", whether a key was pruned, and one version's
// record.
//
// Thread safety: none; a group belongs to one thread at a time (each reader
// gets its own object), and so does a group record. Pointers returned by the
// lookups point into the maps and stay valid until that entry is erased or
// the maps are replaced.

#include <map>
#include <set>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfileinfo.h"
#include "text/zrunicode.h"

class ZrRecord;

class ZrFileGroup : public ZrDatastoreObject {
 public:
  // Versions by key, in UTF-16 order of the keys.
  using FileInfoMap = std::map<std::wstring, ZrFileInfo, zr::Utf16Less>;
  // Version keys, in UTF-16 order.
  using KeySet = std::set<std::wstring, zr::Utf16Less>;

  ZrFileGroup() = default;

  // An empty key gives the first version of the local map, else of the
  // global map, and receives that version's key. Otherwise the local map's
  // version of the key, else the global map's. Null (logged) when there is
  // none.
  ZrFileInfo* getFileInfo(std::wstring& key);

  FileInfoMap& getLocalMap() { return m_localMap; }
  const FileInfoMap& getLocalMap() const { return m_localMap; }
  FileInfoMap& getGlobalMap() { return m_globalMap; }
  const FileInfoMap& getGlobalMap() const { return m_globalMap; }

  // ---- Operations on a stored group record ----
  // The versions of "global_map" that no other version follows. A version is
  // a field named "!..." without the deleted mark that holds a sub-record;
  // every version's previous key ("local_previous_key" when set, else
  // "previous_key") is followed. Pruned (obsolete) versions, versions marked
  // "not_head_revision" and versions cut off by conflict resolution
  // ("previous_key" "!branch") are never heads. Empty without "global_map".
  static KeySet getHeadRevisions(const ZrRecord& group);
  // The head revision when getHeadRevisions would give exactly one (its
  // key to key); false, with key untouched, otherwise.
  static bool getSoleHeadRevision(const ZrRecord& group, std::wstring& key);
  // Whether the key names a version that pruning has dropped: "pruned_versions"
  // holds, under the key's volume id, a counter at least as high as the key's.
  // Texts that are not version keys are not obsolete.
  static bool isObsoleteKey(const std::wstring& key, const ZrRecord& group);
  // The version stored under the key in "global_map", sharing the group's
  // buffer (a change to it copies first). False, with version unbound, when
  // the map or the version is missing or holds no sub-record.
  static bool getVersionRecord(const ZrRecord& group, const std::wstring& key, ZrRecord& version);

 private:
  FileInfoMap m_localMap;
  FileInfoMap m_globalMap;
};
