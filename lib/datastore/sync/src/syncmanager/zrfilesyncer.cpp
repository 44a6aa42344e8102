/*
 * Watches the local session for file groups with a pending download and passes them to the sync
 * host. start opens the query, and handleFileGroup checks the versions of a group before handing
 * it over.
 */
#include "syncmanager/zrfilesyncer.h"

#include <string>
#include <utility>

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupqueries.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrfilesyncerlistener.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"

namespace {

// The query takes every matching group from the first on.
constexpr int32_t kFsyResultsFirst = 0;
constexpr ZrChangeId kFsyChidMin = 0;

// On the service, requested for download and not here.
bool fsyWaitsForDownload(const ZrFileInfo& version) {
  return version.isPresentOnServer() && version.isDownloadRequested() && !version.hasLocalCopy();
}

}  // namespace

// The local session is the source here: the query looks for groups already known on this computer
// whose content has yet to be fetched.
ZrFileSyncer::ZrFileSyncer(ZrSyncSet* syncSet, int32_t bucketId)
    : ZrVolumeSyncer(syncSet, bucketId, kNameSuffix, syncSet->getSyncHost()->getLocalSession(),
                     syncSet->getSyncHost()->getRemoteSession(), kSaveFlags) {}

void ZrFileSyncer::start() {
  ZrMutexLock lock(m_lock);
  m_running = true;
  auto query = std::make_unique<ZrQuery>(m_sourceSession, m_path, kFsyChidMin);
  auto listener = std::make_unique<ZrFileSyncerListener>(m_sourceSession, this);
  query->setName(m_name);
  query->setHints(kQueryHints);
  query->addTest(ZrFileGroup::getFileGroupObjectType(), makeDownloadPendingTest(), ZrQuery::kNoLimit, kFsyResultsFirst);
  // replaceQuery comes before open because open works on m_query and m_listener, the members it
  // fills.
  replaceQuery(std::move(query), std::move(listener));
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - opening sync query for path " << m_path.getPath());
  m_query->open(m_listener.get(), kNotifyMask, false);
}

// One waiting version is enough to hand over the whole group; a group with none is dropped.
void ZrFileSyncer::handleFileGroup(std::unique_ptr<ZrFileGroup> group) {
  {
    ZrMutexLock lock(m_lock);
    ZrFileGroup::FileInfoIterator versions(*group);
    std::wstring key;
    bool fromGlobal = false;
    ZrFileInfo* version = nullptr;
    while (versions.next(key, fromGlobal, version)) {
      if (fsyWaitsForDownload(*version)) {
        // The loop has to end here: the iterator and version refer to the group, which has just
        // been given away.
        getSyncHost()->handleDownloadRequest(std::move(group));
        return;
      }
    }
  }
  // No version qualified: the group is dropped here, outside the lock.
  group.reset();
}
