/*
 * Checks a client's file group record before use: each head revision must have a key that parses,
 * and no two heads may share a volume. The first violation is logged and gives false; a group
 * without heads passes.
 */
#include "filegroup/zrfilegroupvalidation.h"

#include <cstdint>
#include <set>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilekey.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* validationLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

}  // namespace

bool validateClientFileGroup(const ZrRecord& group) {
  bool found = false;
  const std::wstring id = ZrDatastoreObject::readDsIdIfPresent(group, found).getPath();
  std::set<uint32_t> volumes;
  for (const std::wstring& key : ZrFileGroup::getHeadRevisions(group)) {
    ZrFileKeyArgs args;
    try {
      args = parseFileKey(key);
    } catch (const ZrFileKeyFormatException&) {
      ZR_LOG_LOC(validationLog(), ZR_LOG_ERROR, L"validateClientFileGroup: Bad file version in " << id << L": " << key);
      return false;
    }
    // insert reports false when the volume is already in the set. Heads with volumes 3 and 5 pass,
    // while a second head with volume 3 fails whatever its counter.
    if (!volumes.insert(args.volumeId).second) {
      ZR_LOG_LOC(validationLog(), ZR_LOG_ERROR,
                 L"validateClientFileGroup: " << id << L" has multiple head revisions from volume " << args.volumeId);
      return false;
    }
  }
  ZR_LOG(validationLog(), ZR_LOG_DEBUG2,
         L"validateClientFileGroup: " << volumes.size() << L" head revisions in " << id);
  return true;
}
