#pragma once
// ZrFsDbLocalFileFinder: the sync engine's answer to the sync storage
// provider (ZrFsLocalFileFinder) over its database: the record of the
// group's datastore id names the file (its munged full path on its
// volume) and the version it holds (its file key). Only a file that is on
// the disk is named: a folder's record, a stub of a download under way and
// a record on a volume that is not mounted name none; so does a file in the
// temporary monitoring area unless asked for.
//
// Thread safety: any thread (ZrFsDb guards itself); the database and the
// disk manager outlive the finder.

#include <string>

#include "fspath/zrfsfilepath.h"
#include "upload/zrfslocalfilefinder.h"

class ZrFsDb;
class ZrFsDiskManager;

class ZrFsDbLocalFileFinder : public ZrFsLocalFileFinder {
 public:
  // temporaryArea: the engine's temporary monitoring area (empty: none). A
  // null disk manager is the process's.
  ZrFsDbLocalFileFinder(ZrFsDb& db, ZrFsFilePath temporaryArea, ZrFsDiskManager* disks = nullptr)
      : m_db(db), m_temporaryArea(std::move(temporaryArea)), m_disks(disks) {}

  bool findLocalPath(const ZrDsId& groupId, std::wstring& path, std::wstring& fileKey,
                     bool includeTemporaryAreas) override;

 private:
  ZrFsDb& m_db;
  const ZrFsFilePath m_temporaryArea;
  ZrFsDiskManager* const m_disks;
};
