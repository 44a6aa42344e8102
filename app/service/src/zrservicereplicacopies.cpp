#include "zrservicereplicacopies.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrcopydestready.h"
#include "filehash/zrcopysourceready.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrboolop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrclientfailurestandingquery.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace {
namespace servicereplicacopies {

constexpr wchar_t kAgentName[] = L"nimbulark-service replica copies";
constexpr wchar_t kWholeDatastore[] = L"/";

ZrLogger* replicaCopiesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"service.replica_copies");
  return s_log;
}

// The file groups with a replica waiting for its bytes or a stored version
// that owes a copy.
std::unique_ptr<ZrQuery> replicaCopiesQuery(ZrDatastoreSession* session) {
  auto query = std::make_unique<ZrQuery>(session, ZrDsId(kWholeDatastore), 0);
  query->setName(ZrServiceReplicaCopies::kQueryName);
  query->addTest(ZrFileGroup::getFileGroupObjectType(),
                 std::make_unique<ZrOrOp>(std::make_unique<ZrCopyDestReady>(), std::make_unique<ZrCopySourceReady>()));
  return query;
}

// Whether a replica and its source lie in one bucket, and are two groups: a
// replica is filled only from its owner's own files.
bool mayCopy(const ZrDsId& source, const ZrDsId& replica) {
  const int32_t bucket = ZrDsId::findBucketId(source);
  return bucket >= 0 && bucket == ZrDsId::findBucketId(replica) && source.getPath() != replica.getPath();
}

// Whether everyone who may read the replica may read the source as well.
// Besides the bucket's owner, a user reads a group through the folders
// (reference vectors) it is a member of, since access lists grant per
// folder, not per bucket, and only when the group's access flags let others
// read it. So a replica that is a member of no folder the source is not in,
// and no more readable by its flags, shows its bytes to no one who could
// not read them already. A writer of a shared folder can name there a group
// it could read when it saved the replica, and the owner may have moved
// that group out of the folder since, so this is decided as the copy is
// made. A conflict copy the service made (made: its note) was made beside
// its source, whose edit its readers could read there: the folders and
// flags the source had then count as well as those it has now.
bool readableWhereverTheReplicaIs(const ZrFileGroup& source, const ZrFileGroup& replica,
                                  const ZrServiceConflictCopyNotes::Note* made) {
  constexpr uint32_t kReadFlag = ZrDatastoreObject::kReadAccessFlag;
  const bool sourceReadable = (source.getAccessFlags() & kReadFlag) != 0 || (made != nullptr && made->sourceReadable);
  if ((replica.getAccessFlags() & kReadFlag) != 0 && !sourceReadable) return false;
  for (const auto& [key, place] : replica.getMemberships()) {
    if (place.isRemoved()) continue;
    bool sourceThere = made != nullptr && made->folders.count({place.getOwner().getPath(), place.getVectorName()}) != 0;
    for (const auto& [sourceKey, sourcePlace] : source.getMemberships()) {
      if (sourceThere) break;
      sourceThere = !sourcePlace.isRemoved() && sourcePlace.getOwner() == place.getOwner() &&
                    sourcePlace.getVectorName() == place.getVectorName();
    }
    if (!sourceThere) return false;
  }
  return true;
}

// Whether the version is a replica of another group still without bytes.
bool waitsForBytes(const ZrFileInfo& version) {
  return !version.hasLocalCopy() && !version.getSourceDsId().getPath().empty();
}

std::wstring pathOfStorageKey(const std::wstring& key) {
  ZrPath path;
  ZrStorageManager::storageKeyToPath(path, key);
  return path.getPath();
}

}  // namespace servicereplicacopies
}  // namespace

namespace srcp = servicereplicacopies;

ZrServiceReplicaCopies::ZrServiceReplicaCopies(std::shared_ptr<const ZrServiceConflictCopyNotes> conflictCopies)
    : m_storage(*ZrStorageManager::instance()), m_conflictCopies(std::move(conflictCopies)) {}

ZrServiceReplicaCopies::~ZrServiceReplicaCopies() { stop(); }

void ZrServiceReplicaCopies::start() {
  if (m_started) return;
  m_started = true;
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(srcp::kAgentName);
  m_session = std::make_shared<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
  m_session->open(token);
  m_groups = std::make_unique<ZrClientFailureStandingQuery>(
      [](ZrDatastoreSession* session) { return srcp::replicaCopiesQuery(session); },
      [this](std::unique_ptr<ZrRecord> record) { handleGroup(std::move(record)); });
  m_groups->open(m_session);
  ZR_LOG(srcp::replicaCopiesLog(), ZR_LOG_INFO, L"replicas are filled from their sources");
}

void ZrServiceReplicaCopies::stop() {
  if (!m_started) return;
  m_started = false;
  m_groups.reset();
  m_session->close();
  m_session.reset();
}

void ZrServiceReplicaCopies::handleGroup(std::unique_ptr<ZrRecord> record) {
  if (!record) return;
  try {
    bool haveId = false;
    const ZrDsId id = ZrDatastoreObject::readDsIdIfPresent(*record, haveId);
    if (!haveId) return;
    record.reset();
    // Each step reads the group afresh: the first may have saved it.
    fillReplica(id);
    copyToDestinations(id);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR, L"a reported group was not handled: " << e.text());
  }
}

std::unique_ptr<ZrFileGroup> ZrServiceReplicaCopies::readGroup(const ZrDsId& id, int32_t& status) {
  std::unique_ptr<ZrDatastoreObject> object;
  status = m_session->getObject(object, id);
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(srcp::replicaCopiesLog(), ZR_LOG_DEBUG2, L"group " << id.getPath() << L" is gone");
    return nullptr;
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (status != ZrVolume::OK || group == nullptr) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
               L"group " << id.getPath() << L" not read: status " << status
                         << (status == ZrVolume::OK ? L" (not a file group)" : L""));
    if (status == ZrVolume::OK) status = ZrVolume::NOT_FOUND;
    return nullptr;
  }
  object.release();
  return std::unique_ptr<ZrFileGroup>(group);
}

void ZrServiceReplicaCopies::fillReplica(const ZrDsId& replicaId) {
  int32_t status = 0;
  std::unique_ptr<ZrFileGroup> replica = readGroup(replicaId, status);
  if (!replica) return;
  std::vector<std::wstring> waiting;
  for (const auto& [key, version] : replica->getGlobalMap()) {
    if (srcp::waitsForBytes(version)) waiting.push_back(key);
  }
  for (const std::wstring& key : waiting) {
    const ZrDsId sourceId = replica->getGlobalMap()[key].getSourceDsId();
    if (!srcp::mayCopy(sourceId, replicaId)) {
      ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
                 L"replica " << replicaId.getPath() << L":" << key << L" of " << sourceId.getPath()
                             << L" refused: the source is not another group of the replica's bucket");
      continue;
    }
    std::unique_ptr<ZrFileGroup> source = readGroup(sourceId, status);
    if (!source) continue;
    const std::optional<ZrServiceConflictCopyNotes::Note> made = madeHere(replicaId, key, sourceId);
    if (!srcp::readableWhereverTheReplicaIs(*source, *replica, made ? &*made : nullptr)) {
      ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
                 L"replica " << replicaId.getPath() << L":" << key << L" of " << sourceId.getPath()
                             << L" refused: the replica may be read where the source may not");
      continue;
    }
    std::wstring written;
    switch (fill(*replica, key, *source, written)) {
      case Fill::kFilled:
        if (saveFilled(*replica, written)) noteCopy(*source, key, replicaId, true);
        break;
      case Fill::kSourceNotStored:
        ZR_LOG(srcp::replicaCopiesLog(), ZR_LOG_DEBUG1,
               L"replica " << replicaId.getPath() << L":" << key << L" waits for " << sourceId.getPath());
        noteCopy(*source, key, replicaId, false);
        break;
      case Fill::kRefused:
      case Fill::kFailed:
        break;
    }
  }
}

void ZrServiceReplicaCopies::copyToDestinations(const ZrDsId& sourceId) {
  int32_t status = 0;
  std::unique_ptr<ZrFileGroup> source = readGroup(sourceId, status);
  if (!source) return;
  std::vector<std::pair<std::wstring, std::wstring>> owed;
  for (const auto& [key, version] : source->getGlobalMap()) {
    if (!version.hasLocalCopy()) continue;
    for (const auto& [destination, copied] : version.getCopyDestinations()) {
      if (!copied) owed.emplace_back(key, destination);
    }
  }
  bool changed = false;
  for (const auto& [key, destination] : owed) {
    const ZrDsId replicaId(destination);
    bool copied = false;
    bool unneeded = !srcp::mayCopy(sourceId, replicaId);
    std::unique_ptr<ZrFileGroup> replica = unneeded ? nullptr : readGroup(replicaId, status);
    if (!unneeded && !replica) {
      // A group that is gone needs no copy; another failure is left for
      // the next report.
      if (status != ZrVolume::NOT_FOUND) continue;
      unneeded = true;
    }
    if (replica) {
      const auto version = replica->getGlobalMap().find(key);
      if (version == replica->getGlobalMap().end() || version->second.getSourceDsId().getPath() != sourceId.getPath()) {
        unneeded = true;
      } else if (version->second.hasLocalCopy()) {
        copied = true;
      } else if (const std::optional<ZrServiceConflictCopyNotes::Note> made = madeHere(replicaId, key, sourceId);
                 !srcp::readableWhereverTheReplicaIs(*source, *replica, made ? &*made : nullptr)) {
        ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
                   L"replica " << destination << L":" << key << L" of " << sourceId.getPath()
                               << L" refused: the replica may be read where the source may not");
        unneeded = true;
      } else {
        std::wstring written;
        copied = fill(*replica, key, *source, written) == Fill::kFilled && saveFilled(*replica, written);
      }
    }
    ZrFileInfo::CopyDestinations& entries = source->getGlobalMap()[key].getCopyDestinations();
    if (unneeded) {
      ZR_LOG(srcp::replicaCopiesLog(), ZR_LOG_INFO,
             L"version " << sourceId.getPath() << L":" << key << L" owes no copy to " << destination);
      entries.erase(destination);
      changed = true;
    } else if (copied) {
      entries[destination] = true;
      changed = true;
    }
  }
  if (!changed) return;
  status = m_session->saveObject(*source);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
               L"the copies of " << sourceId.getPath() << L" were not noted: status " << status);
  }
}

std::optional<ZrServiceConflictCopyNotes::Note> ZrServiceReplicaCopies::madeHere(const ZrDsId& replicaId,
                                                                                 const std::wstring& key,
                                                                                 const ZrDsId& sourceId) const {
  if (!m_conflictCopies) return std::nullopt;
  return m_conflictCopies->find(replicaId.getPath(), key, sourceId.getPath());
}

ZrServiceReplicaCopies::Fill ZrServiceReplicaCopies::fill(ZrFileGroup& replica, const std::wstring& key,
                                                          ZrFileGroup& source, std::wstring& written) {
  const ZrDsId& replicaId = replica.getDsId();
  const ZrDsId& sourceId = source.getDsId();
  const auto from = source.getGlobalMap().find(key);
  const auto to = replica.getGlobalMap().find(key);
  if (from == source.getGlobalMap().end() || to == replica.getGlobalMap().end()) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
               L"replica " << replicaId.getPath() << L":" << key << L": " << sourceId.getPath()
                           << L" has no version of that key");
    return Fill::kRefused;
  }
  const ZrFileInfo& stored = from->second;
  if (!stored.isPresentOnServer() || !stored.hasLocalCopy()) return Fill::kSourceNotStored;
  std::wstring sourceKey;
  std::wstring replicaKey;
  std::wstring storageClass;
  if (m_storage.storageKeyOf(sourceId, key, sourceKey, storageClass) != ZrStorageException::kSuccess ||
      m_storage.storageKeyOf(replicaId, key, replicaKey, storageClass) != ZrStorageException::kSuccess) {
    return Fill::kFailed;  // logged by storageKeyOf
  }
  int64_t size = -1;
  if (m_storage.size(sourceKey, size) != ZrStorageException::kSuccess || size != stored.getTotalSize()) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
               L"replica " << replicaId.getPath() << L":" << key << L": the stored file of " << sourceId.getPath()
                           << L" is missing or incomplete (" << size << L" of " << stored.getTotalSize() << L" bytes)");
    return Fill::kRefused;
  }
  const int copiedCode =
      ZrFileOp::copy(srcp::pathOfStorageKey(sourceKey), srcp::pathOfStorageKey(replicaKey), true, true);
  if (copiedCode != 0) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
               L"replica " << replicaId.getPath() << L":" << key << L": copying " << sourceKey << L" failed with "
                           << copiedCode);
    return Fill::kFailed;
  }
  written = replicaKey;
  ZrFileInfo& version = to->second;
  version.setStorageKey(replicaKey);
  version.setStorageClass(storageClass);
  version.setTotalSize(size);
  version.setLocalSize(size);
  version.setFileHashEx(stored.getFileHashEx());
  version.setPresentOnServer(true);
  version.setHaveLocalCopy(true);
  version.setLocalCopyReleased(true);
  return Fill::kFilled;
}

bool ZrServiceReplicaCopies::saveFilled(ZrFileGroup& replica, const std::wstring& written) {
  const int32_t status = m_session->saveObject(replica);
  if (status == ZrVolume::OK) {
    ZR_LOG(srcp::replicaCopiesLog(), ZR_LOG_INFO,
           L"replica " << replica.getDsId().getPath() << L" filled, stored at " << written);
    return true;
  }
  ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
             L"replica " << replica.getDsId().getPath() << L" not saved: status " << status);
  try {
    (void)m_storage.remove(written);
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR, L"removing " << written << L" failed: " << e.text());
  }
  return false;
}

void ZrServiceReplicaCopies::noteCopy(ZrFileGroup& source, const std::wstring& key, const ZrDsId& replicaId,
                                      bool copied) {
  const auto version = source.getGlobalMap().find(key);
  if (version == source.getGlobalMap().end()) return;
  ZrFileInfo::CopyDestinations& entries = version->second.getCopyDestinations();
  const auto entry = entries.find(replicaId.getPath());
  if (copied) {
    // Only a copy that was owed is noted.
    if (entry == entries.end() || entry->second) return;
    entry->second = true;
  } else {
    if (entry != entries.end() && !entry->second) return;
    entries[replicaId.getPath()] = false;
  }
  const int32_t status = m_session->saveObject(source);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(srcp::replicaCopiesLog(), ZR_LOG_ERROR,
               L"the copy of " << source.getDsId().getPath() << L":" << key << L" to " << replicaId.getPath()
                               << L" was not noted: status " << status);
  }
}
