#include "filegroup/zrclientconflictresolver.h"

#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrpruningexemption.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace {

ZrLogger* resolutionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group.conflict_resolution");
  return s_log;
}

enum class HeadKind { kMissing, kResolved, kPlain };

// What the head's version record says; the record is released before the
// caller writes into the group, so no buffer copy is forced.
HeadKind classifyHead(const ZrRecord& group, const std::wstring& key) {
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, key, version)) return HeadKind::kMissing;
  bool resolved = false;
  if (ZrRecordAccess::getBool(version, zr_filegroup::kDidConflictResolution, resolved) != ZrRecordAccess::kFound)
    resolved = false;
  return resolved ? HeadKind::kResolved : HeadKind::kPlain;
}

}  // namespace

void resolveClientConflicts(ZrRecord& group) {
  markAllNotExemptFromPruning(group);
  const ZrFileGroup::KeySet heads = ZrFileGroup::getHeadRevisions(group);
  bool found = false;
  const std::wstring id = ZrDatastoreObject::readDsIdIfPresent(group, found).getPath();
  if (heads.empty()) {
    ZR_LOG(resolutionLog(), ZR_LOG_DEBUG1, L"No head revisions for " << id);
    return;
  }

  std::wstring chosen;
  if (heads.size() == 1) {
    chosen = *heads.begin();
    ZR_LOG(resolutionLog(), ZR_LOG_DEBUG2, L"resolveClientConflicts: only one head revision: " << chosen);
  } else {
    for (const std::wstring& key : heads) {
      ZR_LOG(resolutionLog(), ZR_LOG_DEBUG3, L"resolveClientConflicts: considering head revision " << key);
      switch (classifyHead(group, key)) {
        case HeadKind::kMissing:
          break;
        case HeadKind::kResolved:
          ZR_LOG(resolutionLog(), ZR_LOG_DEBUG2, L"Exempting " << id << L":" << key << L" from pruning for now");
          temporarilyExemptFileFromPruning(key, group);
          break;
        case HeadKind::kPlain:
          chosen = key;
          break;
      }
    }
  }
  ZR_LOG(resolutionLog(), ZR_LOG_DEBUG1, L"Setting last key for " << id << L" to " << chosen);
  ZrRecordAccess::setString(group, zr_filegroup::kLastKey, chosen, zr_filegroup::kLastKeyFlags);
}
