#include "session/zrpruningcallback.h"

#include <string>
#include <utility>

#include "filegroup/zrprunecheck.h"
#include "filegroup/zrversionpruning.h"
#include "localvolume/zrlocalvolume.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrfiledeletionrequest.h"

ZrPruningCallback::ZrPruningCallback(std::unique_ptr<ZrPruneCheckFactory> factory,
                                     ZrFileGroup::PrunedVersionsField prunedVersions, bool deleteFiles,
                                     bool keepPruneHistory)
    : m_factory(std::move(factory)),
      m_prunedVersions(prunedVersions),
      m_deleteFiles(deleteFiles),
      m_keepPruneHistory(keepPruneHistory) {}

bool ZrPruningCallback::operator()(ZrRecord& record, ZrLocalVolume& volume, const ZrAuthToken& /*token*/,
                                   ZrTaskGroup* group, bool /*isNew*/) {
  ZrRecord pruned = ZrFileGroup::readPrunedVersions(record, m_prunedVersions.name);
  const std::unique_ptr<ZrPruneCheck> check = m_factory->create();
  ZrDeletionScheduler schedule;
  if (m_deleteFiles) {
    schedule = [&volume, group](const ZrRecord& fileGroup, const ZrRecord& version, const std::wstring& key) {
      scheduleFileDeletionRequest(fileGroup, version, key, group, &volume);
    };
  }
  if (!pruneObsoleteVersions(record, *check, schedule, pruned, m_keepPruneHistory)) return false;
  // A local record is written as local; a shared one keeps its flags.
  const uint8_t flags =
      (m_prunedVersions.flags & ZrRecordField::kLocal) ? ZrRecordField::kLocal : ZrRecordAccess::kKeepFlags;
  record.getField(m_prunedVersions.name).setRecord(pruned, flags);
  return true;
}
