#pragma once
// ZrFileGroup: the datastore object of a file. It holds every version of the
// file as a ZrFileInfo in two maps keyed by version key: the versions that
// exist only on this computer and those shared with the service. So far it
// offers the version lookup that the file cache's references use.
//
// Thread safety: none; a group belongs to one thread at a time (each reader
// gets its own object). Pointers returned by the lookups point into the maps
// and stay valid until that entry is erased or the maps are replaced.

#include <map>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfileinfo.h"
#include "text/zrunicode.h"

class ZrFileGroup : public ZrDatastoreObject {
 public:
  // Versions by key, in UTF-16 order of the keys.
  using FileInfoMap = std::map<std::wstring, ZrFileInfo, zr::Utf16Less>;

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

 private:
  FileInfoMap m_localMap;
  FileInfoMap m_globalMap;
};
