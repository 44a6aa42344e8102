#pragma once
// ZrFsDbVirtualFilePathMigration: the migration to revision 3 ("virtual file
// path"). In the virtual-path mode it rewrites each record's "fs_path" from
// the munged key ("3/DOCS/A.TXT": alias, then the upper-cased path) into the
// virtual key (the volume id of the alias, then the same path); a record
// whose key names no alias, or an alias without a volume id, is logged and
// left out. In the munged mode it copies each record unchanged, so that a
// database has the same revisions in both modes (the schema record says
// which mode its keys are in).
//
// Thread safety: as ZrFsDbMigration; volumeIdOfAlias is called on the
// migration's thread.

#include <cstdint>
#include <functional>
#include <string>

#include "fsdbschema/zrfsdbmigration.h"
#include "fspath/zrfspathmode.h"

class ZrFsDbVirtualFilePathMigration : public ZrFsDbMigration {
 public:
  static constexpr wchar_t kName[] = L"virtual file path";

  // The volume id of an alias; false when there is none.
  using VolumeIdOfAlias = std::function<bool(int32_t alias, std::wstring& volumeId)>;

  ZrFsDbVirtualFilePathMigration(ZrFsPathMode mode, VolumeIdOfAlias volumeIdOfAlias);
  ~ZrFsDbVirtualFilePathMigration() override;

  // In the virtual mode without volumeIdOfAlias, throws ZrDatabaseException
  // rather than drop every record.
  bool convert(const ZrRecord& source, ZrRecord& target) override;

 private:
  const ZrFsPathMode m_mode;
  const VolumeIdOfAlias m_volumeIdOfAlias;
};
