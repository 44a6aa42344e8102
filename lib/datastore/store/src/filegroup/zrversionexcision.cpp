#include "filegroup/zrversionexcision.h"

#include <cstdint>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrversionpruning.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* excisionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

// The version kept under key as a view sharing the map's holder (so that a
// write into the map while it is held copies nothing); false, with out
// unbound, when the map has no record there.
bool readVersion(const ZrRecord& versions, const std::wstring& key, ZrRecord& out) {
  out = ZrRecord(ZrRecord::kUnbound);
  if (key.empty()) return false;
  const ZrRecordField field = versions.lookupField(zr::toNarrow(key).c_str());
  if (field.isValid() && field.getType() == ZrValue::kRecord && field.bindRecord(out)) return true;
  out = ZrRecord(ZrRecord::kUnbound);
  return false;
}

// A view into the version kept under key, whose changes land in versions.
// False, adding no field, when the map holds no record under key.
bool bindVersion(ZrRecord& versions, const std::wstring& key, ZrRecord& out) {
  out = ZrRecord(ZrRecord::kUnbound);
  const std::string name = zr::toNarrow(key);
  if (key.empty()) return false;
  const ZrRecordField existing = versions.lookupField(name.c_str());
  if (!existing.isValid() || existing.getType() != ZrValue::kRecord) return false;
  return existing.bindRecord(out);
}

}  // namespace

void markDeadRevisions(ZrRecord& versions, const std::wstring& key) {
  ZrRecord version(ZrRecord::kUnbound);
  if (!readVersion(versions, key, version)) return;
  bool present = false;
  std::wstring previous = ZrFileInfo::readEffectivePreviousKey(version, present);
  int steps = 0;
  ZrRecord ancestor(ZrRecord::kUnbound);
  while (present && readVersion(versions, previous, ancestor)) {
    if (++steps > ZrFileGroup::kMaxChainSteps) {
      ZR_THROW(excisionLog(), ZrRecordException(L"Detected a cycle on the version history at " + previous));
    }
    std::wstring next = ZrFileInfo::readEffectivePreviousKey(ancestor, present);
    // The view writes into the map itself.
    ZrRecordAccess::setBool(ancestor, zr_filegroup::kNotHeadRevision, true, ZrRecordAccess::kKeepFlags);
    ZR_LOG(excisionLog(), ZR_LOG_DEBUG2, L"Marking version " << previous << L" as a dead revision");
    previous = std::move(next);
  }
}

void exciseVersion(ZrRecord& versions, const std::wstring& key, ZrSuccessorMap& successors) {
  markDeadRevisions(versions, key);
  ZrRecord version(ZrRecord::kUnbound);
  if (!readVersion(versions, key, version)) return;
  const auto follower = successors.find(key);
  const std::wstring next = follower != successors.end() ? follower->second : std::wstring();
  ZR_LOG(excisionLog(), ZR_LOG_DEBUG3, L"Excising version " << key);
  ZR_LOG(excisionLog(), ZR_LOG_DEBUG3, L"exciseVersion: next key was " << next);
  bool present = false;
  const std::wstring previous = ZrFileInfo::readEffectivePreviousKey(version, present);
  version = ZrRecord(ZrRecord::kUnbound);  // shares the map's buffer
  if (!present) return;
  ZR_LOG(excisionLog(), ZR_LOG_DEBUG3, L"exciseVersion: previous key was " << previous);
  ZrRecord successor(ZrRecord::kUnbound);
  if (next.empty() || !bindVersion(versions, next, successor)) return;
  ZrRecordAccess::setString(successor, zr_filegroup::kLocalPreviousKey, previous, ZrRecordField::kLocal);
  const auto predecessor = successors.find(previous);
  if (predecessor != successors.end()) predecessor->second = next;
}

bool localizeObsoleteVersions(ZrRecord& group) {
  bool found = false;
  const std::wstring id = ZrDatastoreObject::readDsIdIfPresent(group, found).getPath();
  ZrRecord versions(ZrRecord::kUnbound);
  const ZrRecordField mapField = group.lookupField(zr_filegroup::kGlobalMap);
  if (!mapField.isValid() || mapField.getType() != ZrValue::kRecord || !mapField.getRecord(versions)) {
    ZR_LOG(excisionLog(), ZR_LOG_DEBUG1, L"localizeObsoleteVersions: Unable to retrieve global map " << id);
    return false;
  }
  ZrRecord pruned(ZrRecord::kUnbound);
  const ZrRecordField prunedField = group.lookupField(zr_filegroup::kPrunedVersions);
  if (!prunedField.isValid() || prunedField.getType() != ZrValue::kRecord || !prunedField.getRecord(pruned)) {
    ZR_LOG(excisionLog(), ZR_LOG_DEBUG1, L"localizeObsoleteVersions: Unable to retrieve pruned versions map " << id);
    return false;
  }
  // The names are taken first: rewriting a field may move the map's fields.
  std::vector<std::string> names;
  for (ZrRecordFieldIterator it = versions.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.emplace_back(it.field().getName());
  }
  bool changed = false;
  for (const std::string& name : names) {
    const std::wstring key = zr::fromNarrow(name);
    try {
      ZrRecordField field = versions.getField(name.c_str());
      if (field.getType() != ZrValue::kRecord) {
        ZR_LOG(excisionLog(), ZR_LOG_DEBUG1,
               L"localizeObsoleteVersions: encountered non-record " << field.getType() << L" in global map " << id);
        continue;
      }
      if (field.getFlags() & ZrRecordField::kNotPersisted) continue;
      ZR_LOG(excisionLog(), ZR_LOG_DEBUG3, L"localizeObsoleteVersions: considering localizing " << id << L":" << key);
      if (!isFileKey(key)) continue;
      const ZrFileKeyArgs args = parseFileKey(key);
      int64_t highest = 0;
      if (ZrRecordAccess::getInt64(pruned, formatVolumeId(args.volumeId).c_str(), highest) != ZrRecordAccess::kFound ||
          static_cast<uint64_t>(highest) < args.counter) {
        continue;
      }
      bool readable = false;
      {
        // Shares the map's buffer: gone before the write below.
        ZrRecord version(ZrRecord::kUnbound);
        readable = field.getRecord(version);
      }
      if (!readable) {
        ZR_LOG_LOC(excisionLog(), ZR_LOG_ERROR,
                   L"localizeObsoleteVersions: unable to extract file info for key " << id << L":" << key);
        continue;
      }
      field.setFlags(ZrRecordField::kLocal);
      changed = true;
      ZR_LOG(excisionLog(), ZR_LOG_DEBUG1, L"localizeObsoleteVersions: marked key " << id << L":" << key << L" local");
    } catch (const ZrException& e) {
      ZR_LOG_LOC(excisionLog(), ZR_LOG_ERROR, L"localizeObsoleteVersions " << id << L": " << e.message());
    }
  }
  if (!changed) return false;
  ZR_LOG(excisionLog(), ZR_LOG_DEBUG2, L"localizeObsoleteVersions: saving updated global map in record " << id);
  group.getField(zr_filegroup::kGlobalMap).setRecord(versions, ZrRecordAccess::kKeepFlags);
  return true;
}
