#include "session/zrpruningcallback.h"

#include <string>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrprunecheck.h"
#include "filegroup/zrversionpruning.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrfiledeletionrequest.h"

ZrPruningCallback::ZrPruningCallback(std::unique_ptr<ZrPruneCheckFactory> factory, ZrPrunedVersionsList prunedList,
                                     bool deleteFiles, bool keepPruneHistory)
    : m_factory(std::move(factory)),
      m_prunedList(prunedList),
      m_deleteFiles(deleteFiles),
      m_keepPruneHistory(keepPruneHistory) {}

bool ZrPruningCallback::afterResolution(ZrRecord& record, ZrLocalVolume& volume, const ZrAuthToken& /*token*/,
                                        ZrTaskGroup* group, bool /*isNew*/) {
  ZrRecord pruned = ZrFileGroup::readPrunedVersions(record, m_prunedList.name);
  const std::unique_ptr<ZrPruneCheck> check = m_factory->create();
  ZrDeletionScheduler schedule;
  if (m_deleteFiles) {
    schedule = [&volume, group](const ZrRecord& fileGroup, const ZrRecord& version, const std::wstring& key) {
      scheduleFileDeletionRequest(fileGroup, version, key, group, &volume);
    };
  }
  // A pass that cannot finish (a version name that is no key, a chain that
  // loops) leaves the group as it came. The service refuses such a record
  // from a client; a client saves the service's record unpruned, since a
  // record refused for it would be refused at every later try, and the
  // file's sync would stop for good.
  try {
    if (!pruneObsoleteVersions(record, *check, schedule, pruned, m_keepPruneHistory)) return false;
  } catch (const ZrException& e) {
    if (volume.isServer()) throw;
    bool found = false;
    ZR_LOG_LOC(
        zrGetLogger(L"datastore.file.group"), ZR_LOG_ERROR,
        L"Not pruning " << ZrDatastoreObject::readDsIdIfPresent(record, found).getPath() << L": " << e.message());
    return false;
  }
  record.getField(m_prunedList.name).setRecord(pruned, m_prunedList.writeBackFlags());
  return true;
}
