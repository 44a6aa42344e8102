#include "filegroup/zrversionpruning.h"

#include <string>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "filegroup/zrprunecheck.h"
#include "filegroup/zrprunehistory.h"
#include "filegroup/zrversionexcision.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* versionPruningLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

constexpr char kPrunableKeyMark = '!';
// The only flag of a pruned version's field: deleted.
constexpr uint8_t kPrunedFlags = ZrRecordField::kNotPersisted;

std::wstring pruningGroupIdOf(const ZrRecord& group) {
  bool found = false;
  return ZrDatastoreObject::readDsIdIfPresent(group, found).getPath();
}

// The names of the fields of a record, taken before any of them changes.
std::vector<std::string> versionFieldNames(const ZrRecord& record) {
  std::vector<std::string> names;
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.emplace_back(it.field().getName());
  }
  return names;
}

// The version under name when the field holds a record.
bool readVersionField(const ZrRecord& versions, const std::string& name, ZrRecord& out) {
  const ZrRecordField field = versions.lookupField(name.c_str());
  return field.isValid() && field.getType() == ZrValue::kRecord && field.getRecord(out);
}

}  // namespace

std::string formatVolumeId(uint32_t volumeId) { return std::to_string(volumeId); }

void recordPrunedVersion(ZrRecord& prunedVersions, uint32_t volumeId, uint64_t counter) {
  const std::string name = formatVolumeId(volumeId);
  int64_t highest = 0;
  if (ZrRecordAccess::getInt64(prunedVersions, name.c_str(), highest) == ZrRecordAccess::kFound &&
      static_cast<uint64_t>(highest) >= counter) {
    return;
  }
  ZrRecordAccess::setInt64(prunedVersions, name.c_str(), static_cast<int64_t>(counter), ZrRecordAccess::kKeepFlags);
}

ZrRecord readPruneHistory(const ZrRecord& group) {
  ZrRecord history(ZrRecord::kUnbound);
  const ZrRecordField field = group.lookupField(zr_filegroup::kPruneHistory);
  if (field.isValid() && field.getType() == ZrValue::kRecord && field.getRecord(history)) return history;
  return ZrPruneHistory::create();
}

bool pruneObsoleteVersions(ZrRecord& group, ZrPruneCheck& check, const ZrDeletionScheduler& scheduleDeletion,
                           ZrRecord& prunedVersions, bool keepHistory) {
  ZrRecord versions(ZrRecord::kUnbound);
  const ZrRecordField mapField = group.lookupField(zr_filegroup::kGlobalMap);
  if (!mapField.isValid() || mapField.getType() != ZrValue::kRecord || !mapField.bindRecord(versions)) {
    ZR_LOG(versionPruningLog(), ZR_LOG_DEBUG1,
           L"Unable to retrieve global map in pruneObsoleteVersions " << pruningGroupIdOf(group));
    return false;
  }
  std::wstring lastKey;
  ZrRecordAccess::getString(group, zr_filegroup::kLastKey, lastKey);
  ZrSuccessorMap successors = buildSuccessorMap(lastKey, versions);

  // The versions are changed in place. The check sees the group as it was
  // before the pass, and a pass that throws gives the group back as it was.
  const ZrRecord before(group);
  bool changed = false;
  // The pruned versions, added to the history once the pass is done; a
  // history of an unusual shape is built aside, as addFileVersion repairs
  // it, and stored back at the end.
  std::vector<ZrRecord> prunedRecords;
  ZrRecord history(ZrRecord::kUnbound);
  // The deletions asked for, in order, posted once the pass is done: a pass
  // that throws gives the versions back, and their contents must stay.
  std::vector<std::pair<ZrRecord, std::wstring>> deletions;
  try {
    for (const std::string& name : versionFieldNames(versions)) {
      if (name.empty() || name[0] != kPrunableKeyMark) continue;
      const ZrRecordField field = versions.lookupField(name.c_str());
      if (!field.isValid() || field.getType() != ZrValue::kRecord) continue;
      const std::wstring key = zr::fromNarrow(name);
      if (!check.shouldPrune(before, key)) continue;
      // A record of its own: sharing the map's buffer, every write below would
      // copy the whole map first.
      ZrRecord version(ZrRecord::kUnbound);
      field.getRecord(version);
      version.pack();
      ZR_LOG(versionPruningLog(), ZR_LOG_DEBUG1, L"Pruning " << pruningGroupIdOf(group) << L":" << key);
      changed = true;

      ZrRecord dependents(ZrRecord::kUnbound);
      if (ZrFileInfo::readDependentChildren(version, dependents)) {
        for (ZrRecordFieldIterator it = dependents.beginFields(); it.hasNext(); ++it) {
          it.next();
          std::wstring dependentKey;
          if (it.field().getType() != ZrValue::kString || !it.field().getString(dependentKey)) continue;
          const std::string dependentName = zr::toNarrow(dependentKey);
          ZrRecord dependent(ZrRecord::kUnbound);
          if (!readVersionField(versions, dependentName, dependent)) continue;
          if (scheduleDeletion) {
            ZrRecord copy;
            copy.copyFrom(dependent);
            deletions.emplace_back(std::move(copy), dependentKey);
          }
          dependent = ZrRecord(ZrRecord::kUnbound);  // shares the map's buffer
          versions.getField(dependentName.c_str()).setFlags(kPrunedFlags);
        }
      }
      versions.getField(name.c_str()).setFlags(kPrunedFlags);
      if (scheduleDeletion) deletions.emplace_back(version, key);
      const ZrFileKeyArgs args = parseFileKey(key);
      recordPrunedVersion(prunedVersions, args.volumeId, args.counter);
      if (keepHistory) prunedRecords.push_back(version);
      exciseVersion(versions, key, successors);
    }
    if (changed && keepHistory && !ZrPruneHistory::canAddInPlace(group, zr_filegroup::kPruneHistory, prunedRecords)) {
      history = readPruneHistory(group);
      for (const ZrRecord& pruned : prunedRecords) addFileVersion(pruned, history);
    }
  } catch (...) {
    versions = ZrRecord(ZrRecord::kUnbound);
    group = before;
    throw;
  }
  if (!changed) return false;
  for (const auto& [version, key] : deletions) scheduleDeletion(group, version, key);
  if (!keepHistory) return true;
  if (history.isBound()) {
    group.getField(zr_filegroup::kPruneHistory).setRecord(history, ZrRecordAccess::kKeepFlags);
  } else {
    ZrPruneHistory::addInPlace(group, zr_filegroup::kPruneHistory, prunedRecords);
  }
  return true;
}

bool filterPrunedVersions(const ZrRecord& stored, ZrRecord& incoming, const ZrRecord& prunedVersions) {
  const ZrRecordField incomingField = incoming.lookupField(zr_filegroup::kGlobalMap);
  if (!incomingField.isValid()) {
    ZR_LOG(versionPruningLog(), ZR_LOG_DEBUG1,
           L"Unable to retrieve new global map in filterPrunedVersions " << pruningGroupIdOf(incoming));
    return false;
  }
  if (incomingField.getType() != ZrValue::kRecord) {
    ZR_LOG_LOC(versionPruningLog(), ZR_LOG_ERROR,
               L"filterPrunedVersions: incoming global map is not a record in " << pruningGroupIdOf(incoming));
    return false;
  }
  ZrRecord storedVersions(ZrRecord::kUnbound);
  if (!readVersionField(stored, zr_filegroup::kGlobalMap, storedVersions)) {
    ZR_LOG(versionPruningLog(), ZR_LOG_DEBUG1,
           L"Unable to retrieve original global map in filterPrunedVersions" << pruningGroupIdOf(stored));
    return false;
  }
  bool changed = false;
  try {
    ZrRecord incomingVersions(ZrRecord::kUnbound);
    if (!incoming.getField(zr_filegroup::kGlobalMap).bindRecord(incomingVersions)) return false;
    for (const std::string& name : versionFieldNames(incomingVersions)) {
      ZrRecordField field = incomingVersions.getField(name.c_str());
      if (field.getType() != ZrValue::kRecord) {
        ZR_LOG(versionPruningLog(), ZR_LOG_DEBUG1,
               L"filterPrunedVersions: encountered non-record " << field.getType() << L" in global map "
                                                                << pruningGroupIdOf(incoming));
        continue;
      }
      if (name.empty() || name[0] != kPrunableKeyMark) continue;
      const std::wstring key = zr::fromNarrow(name);
      const ZrFileKeyArgs args = parseFileKey(key);
      if (storedVersions.lookupField(name.c_str()).isValid()) continue;
      int64_t highest = 0;
      if (ZrRecordAccess::getInt64(prunedVersions, formatVolumeId(args.volumeId).c_str(), highest) !=
              ZrRecordAccess::kFound ||
          static_cast<uint64_t>(highest) < args.counter) {
        continue;
      }
      field.setValue(ZrValue(), kPrunedFlags);
      changed = true;
      ZR_LOG(versionPruningLog(), ZR_LOG_DEBUG1,
             L"Avoiding revivification of file key " << key << L" in " << pruningGroupIdOf(stored));
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(versionPruningLog(), ZR_LOG_ERROR,
               L"Error in filterPrunedVersions " << pruningGroupIdOf(incoming) << L": " << e.message());
  }
  return changed;
}
