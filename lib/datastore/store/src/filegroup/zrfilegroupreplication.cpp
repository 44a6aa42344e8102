#include "filegroup/zrfilegroupreplication.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* replicationLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

constexpr char kReplicaChangeHistory[] = "c_h";
// Memberships of the public web-link permissions, which a copy never takes.
constexpr wchar_t kPublicReadOnly[] = L"public_ro";
constexpr wchar_t kPublicReadWrite[] = L"public_rw";
constexpr uint8_t kKeep = ZrRecordField::kKeepFlags;

bool isPublicLink(const ZrRefVectorMembership& membership) {
  return membership.getVectorName() == kPublicReadOnly || membership.getVectorName() == kPublicReadWrite;
}

// Drops the public web-link memberships from a membership map; true when
// there were any.
bool erasePublicLinks(ZrMembershipMap& map) {
  return std::erase_if(map, [](const auto& entry) { return isPublicLink(entry.second); }) != 0;
}

// Empties the change history the record holds in "c_h", if any.
void clearChangeHistoryField(ZrRecord& record) {
  const ZrRecordField field = record.lookupField(kReplicaChangeHistory);
  ZrRecord history(ZrRecord::kUnbound);
  if (field.isValid() && field.getType() == ZrValue::kRecord && field.bindRecord(history)) clearStoredHistory(history);
}

// "ch" 0, and "ca" empty when the record has one.
void resetChangeStamps(ZrRecord& record) {
  ZrDatastoreObject::writeChangeId(record, 0);
  ZrDatastoreObject::writeCa(record, std::wstring());
}

// Marks one version record as a replica of the source's version.
void markReplicaVersion(ZrRecord& version, const ZrDsId& sourceId) {
  ZrRecordAccess::setPath(version, zr_filegroup::kSourceDsId, sourceId, kKeep);
  version.getField(zr_filegroup::kCopyDestinations).setRecord(ZrRecord(), kKeep);
  ZrRecordAccess::setBool(version, zr_filegroup::kPresentOnServer, false, kKeep);
  ZrRecordAccess::setBool(version, zr_filegroup::kHaveLocalCopy, false, kKeep);
  ZrRecordAccess::setBool(version, zr_filegroup::kLocalCopyReleased, false, kKeep);
  ZrRecordAccess::setString(version, zr_filegroup::kStorageKey, std::wstring(), kKeep);
  ZrRecordAccess::setString(version, zr_filegroup::kStorageClass, std::wstring(), kKeep);
  ZrRecordAccess::setString(version, zr_filegroup::kPreviousKey, std::wstring(), kKeep);
}

}  // namespace

void ZrFileGroup::replicateFileGroup(const ZrDsId& destinationId, ZrFileGroup& destination, const KeySet& selected) {
  auto copy = std::make_unique<ZrRecord>(getRecord());
  writeDsId(*copy, destinationId);
  resetChangeStamps(*copy);
  clearChangeHistoryField(*copy);
  destination.loadOwned(std::move(copy));

  destination.getLocalMap().clear();
  destination.setCreator(kNoCreator);
  destination.setLocalReplica(true);
  destination.getPrunedVersions().clear();
  erasePublicLinks(destination.getMemberships());

  KeySet kept;
  for (const auto& [key, version] : getGlobalMap()) {
    const std::wstring& parent = version.getDependentParent();
    if (selected.count(key) != 0 || (!parent.empty() && selected.count(parent) != 0)) {
      kept.insert(key);
    } else {
      destination.removeFile(key);
    }
  }
  for (const std::wstring& key : kept) {
    auto found = destination.getGlobalMap().find(key);
    if (found == destination.getGlobalMap().end()) {
      ZR_LOG_LOC(replicationLog(), ZR_LOG_ERROR,
                 L"replicateFileGroup (src:" << getDsId().getPath() << L" dst:" << destinationId.getPath()
                                             << L"): destination file info record not found");
      continue;
    }
    getGlobalMap()[key].getCopyDestinations()[destinationId.getPath()] = false;
    ZrFileInfo& replica = found->second;
    replica.setSourceDsId(getDsId());
    replica.getCopyDestinations().clear();
    replica.setPresentOnServer(false);
    replica.setHaveLocalCopy(false);
    replica.setLocalCopyReleased(false);
    replica.setStorageKey(std::wstring());
    replica.setStorageClass(std::wstring());
    replica.setDidConflictResolution(false);
    replica.setNotHeadRevision(false);
    replica.setDeferUpload(false);
    replica.setDownloadRequested(false);
    replica.setResumableDownloadRequested(false);
  }
}

void ZrFileGroup::replicateAllVersions(ZrFileGroup& source, const ZrDsId& destinationId, ZrFileGroup& destination) {
  KeySet all;
  for (const auto& entry : source.getGlobalMap()) all.insert(entry.first);
  source.replicateFileGroup(destinationId, destination, all);
}

ZrRecord replicateFileGroupRecord(const ZrRecord& source, const ZrFileGroup::KeySet& selected) {
  ZrRecord replica(source);
  // The version maps go first and the rest is packed into a record of its
  // own, so that the writes below neither copy nor grow the source's whole
  // buffer.
  for (const char* map : {zr_filegroup::kLocalMap, zr_filegroup::kGlobalMap}) {
    ZrRecordField field = replica.lookupField(map);
    if (field.isValid()) field.setValue(ZrValue(), kKeep);
  }
  replica.pack();
  bool haveId = false;
  const ZrDsId sourceId = ZrDatastoreObject::readDsIdIfPresent(source, haveId);
  if (haveId) {
    ZrDsId working;
    ZrDsIdManager::instance()->getWorkingDsId(working, sourceId.getBucketId());
    ZrDatastoreObject::writeDsId(replica, working);
  }
  resetChangeStamps(replica);
  ZrDatastoreObject::writeCr(replica, ZrDatastoreObject::kNoCreator);
  ZrMembershipMap memberships;
  if (ZrDatastoreObject::readMemberships(replica, memberships) == ZrRecordAccess::kFound &&
      erasePublicLinks(memberships)) {
    ZrDatastoreObject::writeMemberships(replica, memberships);
  }
  clearChangeHistoryField(replica);

  const ZrRecordField sourceMapField = source.lookupField(zr_filegroup::kGlobalMap);
  ZrRecord sourceMap(ZrRecord::kUnbound);
  if (!sourceMapField.isValid() || sourceMapField.getType() != ZrValue::kRecord ||
      !sourceMapField.getRecord(sourceMap)) {
    ZR_LOG_LOC(replicationLog(), ZR_LOG_ERROR,
               L"replicateFileGroup: ZrFileGroup " << sourceId.getPath() << L" has no global_map");
    return replica;
  }
  ZR_LOG(replicationLog(), ZR_LOG_INFO,
         L"replicateFileGroup: source " << sourceId.getPath() << L" has " << sourceMap.usedFieldCount()
                                        << L" global map entries");

  // The map is built in place: each selected version is copied into it and
  // marked there, which leaves what marking a copy of the version and
  // storing a map of such copies would (every field new, so no revisions).
  ZrRecordField replicaMapField = replica.getField(zr_filegroup::kGlobalMap);
  replicaMapField.makeRecord(static_cast<uint32_t>(selected.size()));
  ZrRecord replicaMap(ZrRecord::kUnbound);
  replicaMapField.bindRecord(replicaMap);
  for (const std::wstring& key : selected) {
    const std::string name = zr::toNarrow(key);
    const ZrRecordField entry = sourceMap.lookupField(name.c_str());
    ZrRecord version(ZrRecord::kUnbound);
    if (!entry.isValid() || entry.getType() != ZrValue::kRecord || !entry.getRecord(version)) {
      ZR_LOG_LOC(replicationLog(), ZR_LOG_ERROR,
                 L"replicateFileGroup: Failed to find source key " << key << L" in " << sourceId.getPath());
      continue;
    }
    ZrRecordField copyField = replicaMap.getField(name.c_str());
    copyField.setRecord(version, entry.getFlags());
    ZrRecord copy(ZrRecord::kUnbound);
    copyField.bindRecord(copy);
    markReplicaVersion(copy, sourceId);
  }
  return replica;
}

std::wstring buildReplicaName(const std::wstring& displayName, const std::wstring& description) {
  const size_t slash = displayName.rfind(L'/');
  const size_t dot = displayName.rfind(L'.');
  std::wstring extension;
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) extension = displayName.substr(dot);
  std::wstring base = displayName.substr(0, displayName.rfind(extension));
  const std::wstring inserted = L" (" + description + L")";
  // The copy's name must fit where its file is put: a name of 255 UTF-8
  // bytes (fewer UTF-16 units) suits every file system the copy may reach,
  // so a long name loses the end of its base, then of its extension.
  constexpr size_t kMaxNameBytes = 255;
  const size_t folderEnd = slash == std::wstring::npos ? 0 : slash + 1;
  const auto nameBytes = [&] { return zr::toNarrow((base + inserted + extension).substr(folderEnd)).size(); };
  while (nameBytes() > kMaxNameBytes && base.size() > folderEnd) base.pop_back();
  while (nameBytes() > kMaxNameBytes && !extension.empty()) extension.pop_back();
  return base + inserted + extension;
}
