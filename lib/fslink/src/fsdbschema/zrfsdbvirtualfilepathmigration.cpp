/*
 * Rewrites a record's munged path, which starts with a volume alias, into a virtual one that
 * starts with the volume's id. The alias is resolved by a callback given at construction; in other
 * path modes the record is just copied.
 */
#include "fsdbschema/zrfsdbvirtualfilepathmigration.h"

#include <utility>

#include "db/zrdatabaseexception.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

ZrFsDbVirtualFilePathMigration::ZrFsDbVirtualFilePathMigration(ZrFsPathMode mode, VolumeIdOfAlias volumeIdOfAlias)
    : ZrFsDbMigration(kName), m_mode(mode), m_volumeIdOfAlias(std::move(volumeIdOfAlias)) {}

ZrFsDbVirtualFilePathMigration::~ZrFsDbVirtualFilePathMigration() = default;

bool ZrFsDbVirtualFilePathMigration::convert(const ZrRecord& source, ZrRecord& target) {
  target = source;
  const ZrPath path = readPath(source);
  if (m_mode != ZrFsPathMode::kVirtual) return true;
  if (!m_volumeIdOfAlias) throw ZrDatabaseException(L"no volume ids to convert munged paths to virtual paths");
  const ZrFsFilePath munged(path);
  std::wstring volumeId;
  if (munged.isEmpty() || !munged.isValid() || !m_volumeIdOfAlias(munged.getAlias(), volumeId) || volumeId.empty()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"unable to convert munged path to virtual path. path = " << path);
    // The target already holds the plain copy here, so the caller must go by the result and not by
    // the target's content.
    return false;
  }
  std::wstring key = volumeId;
  // A volume's root has no relative part and becomes the bare id, with no trailing separator.
  if (!munged.getMungedRelativePath().empty()) key += ZrFsFilePath::kSeparator + munged.getMungedRelativePath();
  ZrRecordAccess::setPath(target, kPathField, ZrPath(key), ZrRecordAccess::kKeepFlags);
  return true;
}
