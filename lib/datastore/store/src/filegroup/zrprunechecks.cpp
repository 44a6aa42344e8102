// The client's and the server's prune decisions.

#include <string>

#include "filegroup/zrclientprunecheck.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrserverprunecheck.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* pruneDecisionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group.pruning");
  return s_log;
}

// False, with the reason logged.
bool keep(const std::wstring& key, const wchar_t* reason) {
  // Returns false so that a caller can log the reason and refuse the prune in one return
  // statement.
  ZR_LOG(pruneDecisionLog(), ZR_LOG_DEBUG3, L"Not pruning " << key << reason);
  return false;
}

// A flag of the version; a missing or unreadable field counts as false.
bool flagOf(const ZrRecord& version, const char* name) {
  bool value = false;
  return ZrRecordAccess::getBool(version, name, value) == ZrRecordAccess::kFound && value;
}

// The group's head into lastKey; false, with the reason logged, without one.
bool prepareLastKey(const ZrRecord& group, const std::wstring& key, std::wstring& lastKey) {
  if (ZrFileGroup::readLastKey(group, lastKey)) return true;
  return keep(key, L" because the last key could not be determined");
}

// Whether a copy of the version is still to be made: "copy_destinations"
// holds an entry that is not true, or is not a record.
bool copiesPending(const ZrRecord& version) {
  const ZrRecordField field = version.lookupField(zr_filegroup::kCopyDestinations);
  if (!field.isValid()) return false;
  ZrRecord destinations(ZrRecord::kUnbound);
  // A destinations field that cannot be read as a record counts as pending, which leans towards
  // keeping the version.
  if (field.getType() != ZrValue::kRecord || !field.getRecord(destinations)) return true;
  for (ZrRecordFieldIterator it = destinations.beginFields(); it.hasNext(); ++it) {
    it.next();
    bool done = false;
    if (!it.field().getBool(done) || !done) return true;
  }
  return false;
}

}  // namespace

// The group-wide facts are gathered on the first successful call and reused, so one instance must
// serve a single group whose chain does not change between calls. The version's own flags are read
// afresh each time.
bool ZrClientPruneCheck::shouldPrune(const ZrRecord& group, const std::wstring& key) {
  if (!m_prepared) {
    findMostRecentServerKey(group);
    collectLatestPerVolume(group);
    // Without a last key m_prepared stays false, so the next call gathers everything again.
    if (!prepareLastKey(group, key, m_lastKey)) return false;
    m_prepared = true;
  }
  if (key == m_lastKey) return keep(key, L" because it is the most recent key");
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, key, version)) {
    return keep(key, L" because the file version was not found");
  }
  if (flagOf(version, zr_filegroup::kTempDoNotPrune)) return keep(key, L" because it is marked as temporarily exempt");
  if (flagOf(version, zr_filegroup::kHaveLocalCopy)) return keep(key, L" because a local copy is present");
  if (flagOf(version, zr_filegroup::kDownloadRequested)) return keep(key, L" because it's marked for download");
  // Reached only by versions without a local copy or a download request; pruning this one would
  // drop the newest version that the chain walk found on the server.
  if (key == getMostRecentServerKey()) return keep(key, L" because no more recent version is on the server");
  return true;
}

bool ZrServerPruneCheck::shouldPrune(const ZrRecord& group, const std::wstring& key) {
  if (!m_prepared) {
    findMostRecentServerKey(group);
    collectLatestPerVolume(group);
    if (!prepareLastKey(group, key, m_lastKey)) return false;
    // Needs m_lastKey, so it must follow prepareLastKey. Like the other facts, the preserved set
    // is then reused for later keys.
    buildPreservedSet(group);
    m_prepared = true;
  }
  if (m_preserved.count(key) != 0) return keep(key, L" because it is marked for preservation");
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, key, version)) return keep(key, L" because the file info is unavailable");
  if (flagOf(version, zr_filegroup::kImmuneFromPruning)) return keep(key, L" because it has been immunized");
  if (copiesPending(version)) {
    // Here a missing or unreadable presence flag counts as present, unlike in flagOf. With copies
    // pending, only a version explicitly marked as not on the server goes on to the next test.
    bool present = false;
    if (ZrRecordAccess::getBool(version, zr_filegroup::kPresentOnServer, present) != ZrRecordAccess::kFound ||
        present) {
      return keep(key, L" because it is needed for replication");
    }
  }
  // Both conditions are needed: a branch with a lower counter than another version of its volume
  // can be pruned, and so can the latest version of a volume when it is not a branch.
  if (isLatestOfItsVolume(key) && ZrFileInfo::isBranchRecord(version)) {
    return keep(key, L" because it is the most recent version from its volume and a branch");
  }
  return true;
}

// Collects the head and up to kPreservedAncestors of its ancestors that are on the server or name
// a source. Others are passed over without using up the count: if !1_4 has neither and !1_3 is on
// the server, walking back from !1_5 keeps !1_5 and !1_3, with a count of 1.
void ZrServerPruneCheck::buildPreservedSet(const ZrRecord& group) {
  m_preserved.clear();
  if (!group.lookupField("global_map").isValid()) return;
  // Inserted before its record is read, so the head stays preserved even when that read fails.
  m_preserved.insert(m_lastKey);
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, m_lastKey, version)) return;
  bool found = false;
  std::wstring key = ZrFileInfo::readEffectivePreviousKey(version, found);
  int count = 0;
  // A chain that loops among versions not kept would never end the walk.
  for (int step = 0; found && !key.empty() && count < kPreservedAncestors && step < ZrFileGroup::kMaxChainSteps;
       ++step) {
    // An unreadable ancestor ends the walk, but the keys inserted so far stay preserved.
    if (!ZrFileGroup::getVersionRecord(group, key, version)) return;
    if (flagOf(version, zr_filegroup::kPresentOnServer) || !ZrFileInfo::readSourceDsId(version).isEmpty()) {
      m_preserved.insert(key);
      ++count;
    }
    key = ZrFileInfo::readEffectivePreviousKey(version, found);
  }
}
