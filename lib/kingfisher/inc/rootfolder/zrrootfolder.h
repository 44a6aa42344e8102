#pragma once
// ZrRootFolder: a top-level folder of the user's cloud store that can be
// synced to a local folder on each of the user's computers. It is a folder
// (ZrFolder) that also keeps its mapping on every workspace and its
// excluded sub-folders (ZrWorkspaceMappings, vector "rootfolder"). A new
// root folder saves sync priority "sp" 4000.
//
// Record: the folder's fields, then "translated" (optional bool, false),
// then the mappings' "map_ws", "map_vp", "map_ap" and "vec_sf".
//
// Thread safety: none; a root folder belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "folder/zrfolder.h"
#include "rootfolder/zrworkspacemappings.h"

class ZrRootFolder : public ZrFolder {
 public:
  static constexpr uint32_t kRootFolderSyncPriority = 4000;

  ZrRootFolder();
  ~ZrRootFolder() override;

  void exchange(ZrRecordExchange& ex) override;
  // Calls visitRootFolder.
  void accept(ZrFileFolderVisitor& visitor) override;
  using ZrFolder::accept;

  // A new iterator at the first mapping; the caller owns it.
  std::unique_ptr<ZrWorkspaceMappings::Iterator> mappingIterator() const { return m_mappings.iterator(); }
  ZrWorkspaceMappings::PathList excludedPaths(bool native) const { return m_mappings.excludedPaths(native); }
  // For folder types 1 to 4: whether the folder's id is the well-known id
  // of its type in its own bucket. False for every other type.
  bool isWellKnownFolder() const;

  ZrWorkspaceMappings& getMappings() { return m_mappings; }
  const ZrWorkspaceMappings& getMappings() const { return m_mappings; }
  bool isTranslated() const { return m_translated; }
  void setTranslated(bool translated) { m_translated = translated; }

 private:
  bool m_translated = false;
  ZrWorkspaceMappings m_mappings;
};
