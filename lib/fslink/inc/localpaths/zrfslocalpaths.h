#pragma once
// ZrFsLocalPaths: the engine's local places that are not event handlers:
// the two application-data areas under the data directory (the temp
// monitored area "temp_mon_area", watched as a synced folder, and the temp
// mapped folders area "tempmappedfolders"), made and watched once per
// start; where a datastore object's record puts it on disk; and the
// adoption of local content as a version's copy (ZrFsContentAdoption):
// a local file counts as a version's downloaded copy only when its
// contents hash to the version's hash (the Merkle-tree SHA-1 of its
// contents), never on size and time alone; a version without a hash is
// never adopted. Logger "fs.sync".
//
// Thread safety: the "fs" pool (the start steps run on the default pool
// before the handlers do); the collaborators guard themselves.

#include <cstddef>
#include <string>

#include "engine/zrfscontentadoption.h"

class ZrDsId;
class ZrFileGroup;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsDownloadScheduler;
class ZrFsFilePath;
class ZrFsInfo;
class ZrFsQueryManager;
class ZrFsWatcher;
class ZrStorageManager;

struct ZrFsLocalPathsContext {
  ZrFsDb* db = nullptr;
  ZrFsQueryManager* query = nullptr;
  // Null: the areas are not watched, nothing is announced.
  ZrFsWatcher* watcher = nullptr;
  ZrFsDownloadScheduler* downloads = nullptr;
  // Null: the process's.
  ZrStorageManager* storage = nullptr;
  ZrFsDiskManager* disks = nullptr;
  // Full paths of the two areas.
  std::wstring tempMonArea;
  std::wstring tempMappedFolders;
};

class ZrFsLocalPaths : public ZrFsContentAdoption {
 public:
  explicit ZrFsLocalPaths(ZrFsLocalPathsContext context);

  // ---- Start-up steps ----
  // Makes the area with its missing parents and watches it with no
  // exclusions; false when it cannot be made (then it is not watched).
  bool initTempMonArea();
  bool initTempMappedFoldersArea();
  // Marks the volume that holds the temp monitored area as the
  // application-data volume and hands it the two areas' relative paths.
  void initAppDataVolume();
  // Once per start, after the sync manager started: every file group the
  // "fs-tempmon" query finds loses its mon_tmp flag, and the versions of
  // its chain (from last_key back through local_previous_key, else
  // previous_key) their defer_upload flag; each group is saved through the
  // query manager. The working copies in the area and the versions off the
  // chain are left as they are. The number of groups saved.
  size_t cleanTempMonArea();

  // The full local path of the object's record; false without a record or
  // volume; a path in the temp monitored area only with includeTempAreas.
  bool getMappedFsPath(std::wstring& out, const ZrDsId& id, bool includeTempAreas);

  // ---- ZrFsContentAdoption ----
  bool isLocalCopyOf(const ZrFsFilePath& path, const ZrFileGroup& group, const std::wstring& key) override;
  bool simulateDownload(const ZrFsInfo& record, const ZrFileGroup& group, const std::wstring& key) override;
  void importFromPath(const ZrFileGroup& group, const std::wstring& key, const ZrFsFilePath& target) override;
  void addDownloadStub(const ZrFsFilePath& path, const ZrDsId& id, const std::wstring& key, bool forReconcile) override;
  void addFolderStub(const ZrFsFilePath& path, const ZrDsId& id) override;

 private:
  bool initArea(const std::wstring& area, const wchar_t* failure);
  // Stores the "FsSync" storage key of the version at path; false (logged)
  // when the provider or the key is missing.
  bool linkToSyncedFile(ZrFileGroup& group, const std::wstring& key, const std::wstring& path);
  // Saves the modification time just set on the record's file into the
  // record saved at its path (when it is still the record's item).
  void recordSetTime(const ZrFsInfo& record);

  const ZrFsLocalPathsContext m_context;
};
