// Conflict resolution of a stored file group record: choosing its head when
// several versions are followed by none, and cutting off a competing head
// made on another computer into a conflict copy.

#include <chrono>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfileconflictresolutionexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfilegroupreplication.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "log/zrlog.h"
#include "log/zrlogmsg.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {

// The static local is set up on the first call, and the language runs that setup once even when
// several threads log at the same moment.
ZrLogger* conflictLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

std::wstring groupIdOf(const ZrRecord& group) {
  bool found = false;
  return ZrDatastoreObject::readDsIdIfPresent(group, found).getPath();
}

// The group id for a message, "<unknown>" when the record has none.
std::wstring groupIdOrUnknown(const ZrRecord& group) {
  bool found = false;
  const ZrDsId id = ZrDatastoreObject::readDsIdIfPresent(group, found);
  return found ? id.getPath() : std::wstring(L"<unknown>");
}

std::wstring textOf(const ZrRecord& record) { return ZR_MSG(&record); }

// Both records go into the exception, so the catcher has the two sides of the conflict. The saved
// one may already carry branch marks by then, because resolveHeadRevisions writes them in place
// before its last check.
[[noreturn]] void throwUnresolved(const std::wstring& message, const ZrRecord& stored, const ZrRecord& saved) {
  ZR_THROW(conflictLog(), ZrFileConflictResolutionException(message, stored, saved));
}

// Binds versions to saved's "global_map" in place; false when it holds none.
bool bindVersions(ZrRecord& group, ZrRecord& versions) {
  const ZrRecordField field = group.lookupField(zr_filegroup::kGlobalMap);
  return field.isValid() && field.getType() == ZrValue::kRecord && field.bindRecord(versions);
}

// The "last_modified" of the version under key in "global_map", else in
// "local_map"; false when neither holds the version (a version without the
// field gives 0).
bool readHeadModified(const ZrRecord& group, const std::wstring& key, int64_t& modified) {
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, key, version)) {
    ZrRecord versions(ZrRecord::kUnbound);
    const ZrRecordField local = group.lookupField(zr_filegroup::kLocalMap);
    if (!local.isValid() || local.getType() != ZrValue::kRecord || !local.getRecord(versions)) return false;
    const ZrRecordField field = versions.lookupField(zr::toNarrow(key).c_str());
    if (!field.isValid() || field.getType() != ZrValue::kRecord || !field.getRecord(version)) return false;
  }
  modified = 0;
  ZrRecordAccess::getInt64(version, zr_filegroup::kLastModified, modified);
  return true;
}

}  // namespace

// Sets the flag on the version records of "global_map"; those of "local_map" are not touched.
// Entries that are not records are passed over, and a group without the map is left as it is.
void ZrFileGroup::markConflictResolved(ZrRecord& group) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!bindVersions(group, versions)) return;
  // By index: writing into a version never adds or moves a field of the map.
  for (uint32_t i = 0; i < versions.usedFieldCount(); ++i) {
    ZrRecord version(ZrRecord::kUnbound);
    const ZrRecordField field = versions.fieldAt(i);
    if (!field.isValid() || field.getType() != ZrValue::kRecord || !field.bindRecord(version)) continue;
    ZrRecordAccess::setBool(version, zr_filegroup::kDidConflictResolution, true, ZrRecordAccess::kKeepFlags);
  }
}

// Empty when the group has no head. With several heads it takes the first in the set's own order,
// without a look at counters or dates, so it does not settle a conflict as resolveConflicts does.
std::wstring ZrFileGroup::getFirstHeadRevision(const ZrRecord& group) {
  const KeySet heads = getHeadRevisions(group);
  return heads.empty() ? std::wstring() : *heads.begin();
}

// Works on saved in place and returns true only when a competing head was cut off; branch then
// holds the conflict copy and branchKey the version it was made from, and otherwise branchKey is
// left alone. A single head becomes "last_key" without a look at stored. With several heads
// resolveHeadRevisions decides or throws.
bool ZrFileGroup::resolveConflicts(ZrRecord& saved, const ZrRecord& stored, ZrRecord& branch, std::wstring& branchKey) {
  ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"ZrFileGroup::resolveConflicts for " << groupIdOf(saved));
  ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"resolveConflicts [IN]: " << &saved);
  ZrRecord versions(ZrRecord::kUnbound);
  if (!bindVersions(saved, versions)) {
    ZR_LOG(conflictLog(), ZR_LOG_DEBUG2, L"branchChildMap: ZrFileGroup " << groupIdOf(saved) << L" has no global_map");
    return false;
  }

  const KeySet heads = getHeadRevisions(saved);
  std::wstring newLastKey;
  std::wstring branched;
  if (heads.size() == 1) {
    newLastKey = *heads.begin();
  } else if (heads.size() > 1) {
    resolveHeadRevisions(saved, stored, branch, versions, heads, newLastKey, branched);
  }
  // The versions were changed in place, in saved's own "global_map".
  markConflictResolved(saved);

  // After a head was cut off newLastKey is empty, so "last_key" and "last_modified" stay as the
  // save brought them.
  if (!newLastKey.empty()) {
    ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"Last key is " << newLastKey << L" for file group " << groupIdOf(saved));
    ZrRecordAccess::setString(saved, zr_filegroup::kLastKey, newLastKey, zr_filegroup::kLastKeyFlags);
    int64_t modified = 0;
    // "last_key" is already written here. If its version is in neither map, the group keeps its
    // former "last_modified" and the error is only logged.
    if (readHeadModified(saved, newLastKey, modified)) {
      ZrRecordAccess::setInt64(saved, zr_filegroup::kLastModified, modified, ZrRecordAccess::kKeepFlags);
    } else {
      ZR_LOG_LOC(
          conflictLog(), ZR_LOG_ERROR,
          L"generateNextKey:: file info not found at last key" << newLastKey << L" in group " << groupIdOf(saved));
    }
  } else {
    ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"No last key for file group " << groupIdOf(saved));
  }
  ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"resolveConflicts [OUT]: " << &saved);
  ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"resolveConflicts [BRANCH]: " << &branch);
  if (branched.empty()) return false;
  branchKey = branched;
  return true;
}

// Ends in one of three ways: newLastKey is set because the new heads continue the stored volume,
// or branch and branchKey are set because exactly one new head comes from another volume, or it
// throws. The two results are never set together, and resolveConflicts tells the cases apart by
// which string is empty.
void ZrFileGroup::resolveHeadRevisions(ZrRecord& saved, const ZrRecord& stored, ZrRecord& branch, ZrRecord& versions,
                                       const KeySet& heads, std::wstring& newLastKey, std::wstring& branchKey) {
  const KeySet added = getNewVersionKeys(saved, stored);
  ZR_LOG(conflictLog(), ZR_LOG_DEBUG2,
         L"File group " << groupIdOf(saved) << L" has " << added.size() << L" new versions");

  // The stored head: its volume decides which new heads are its later edits.
  std::wstring bestKey;
  uint64_t bestCounter = 0;
  bool storedHasVolume = false;
  uint32_t storedVolume = 0;
  if (readLastKey(stored, bestKey)) {
    try {
      // The parse comes before the assignments, so a malformed "last_key" leaves the counter at 0
      // and no stored volume, not a half-set mix.
      const ZrFileKeyArgs args = parseFileKey(bestKey);
      storedVolume = args.volumeId;
      bestCounter = args.counter;
      storedHasVolume = true;
    } catch (const ZrException& e) {
      ZR_LOG_LOC(conflictLog(), ZR_LOG_ERROR,
                 L"Invalid last_key value for " << groupIdOf(saved) << L": " << e.message());
    }
  }

  bool sameVolume = false;
  KeySet branchCandidates;
  for (const std::wstring& key : heads) {
    ZR_LOG(conflictLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' has no children");
    // A head skipped here sets neither sameVolume nor a candidate. If stored already knew all the
    // heads, nothing is left to choose by and the function ends in the throw for multiple head
    // revisions.
    if (added.count(key) == 0) continue;  // the head the stored record knew
    if (!versions.lookupField(zr::toNarrow(key).c_str()).isValid()) {
      throwUnresolved(L"Missing childless entry " + key + L" in global map", stored, saved);
    }
    ZR_LOG(conflictLog(), ZR_LOG_DEBUG2, L"Key '" << key << L"' is newly uploaded");
    if (isObsoleteKey(key, saved)) continue;
    ZrFileKeyArgs args;
    try {
      args = parseFileKey(key);
    } catch (const ZrException&) {
      ZR_LOG_LOC(conflictLog(), ZR_LOG_ERROR, L"Invalid file key: " << key);
      continue;
    }
    // Without a stored volume each parsed head counts as one of the same volume. Example: the
    // stored key has volume 7 and counter 4, and new heads of volume 7 have counters 5 and 6.
    // Whatever their order, bestCounter ends at 6 and that key becomes the last key. A new head
    // with counter 3 would not replace the stored key.
    if (!storedHasVolume || args.volumeId == storedVolume) {
      sameVolume = true;
      if (args.counter > bestCounter) {
        bestKey = key;
        bestCounter = args.counter;
      }
      continue;
    }
    // Another computer's head competes with this volume's: every version
    // the save brings is cut off from the chain.
    branchCandidates.insert(key);
    for (const std::wstring& newKey : added) {
      const ZrRecordField field = versions.lookupField(zr::toNarrow(newKey).c_str());
      ZrRecord version(ZrRecord::kUnbound);
      // The version is bound, not read out, so that the branch mark lands in saved itself.
      if (!field.isValid() || field.getType() != ZrValue::kRecord || !field.bindRecord(version)) {
        throwUnresolved(L"Missing new entry " + newKey + L" in global map", stored, saved);
      }
      ZR_LOG(conflictLog(), ZR_LOG_DEBUG2, L"Setting previous_key for " << newKey << L" to !branch");
      ZrFileInfo::markBranchRecord(version);
    }
    ZR_LOG(conflictLog(), ZR_LOG_INFO, L"Branching file at " << groupIdOf(saved) << L" on key '" << key << L"'");
  }

  if (branchCandidates.empty()) {
    if (sameVolume) {
      ZR_LOG(conflictLog(), ZR_LOG_DEBUG1,
             L"Conflicting new last version from the same volume as last_key: " << bestKey);
      newLastKey = bestKey;
      return;
    }
    ZR_LOG_LOC(conflictLog(), ZR_LOG_ERROR,
               groupIdOf(saved) << L" has multiple head revisions, but no branch candidates");
    throwUnresolved(L"Multiple head revisions on dsid " + groupIdOf(saved), stored, saved);
  }
  // Candidates are counted by key, so two new heads of one other volume end here just as heads of
  // two different volumes do. One call can hand back only one conflict copy.
  if (branchCandidates.size() > 1) {
    ZR_LOG_LOC(conflictLog(), ZR_LOG_ERROR,
               groupIdOf(saved) << L" has more than one branch candidate, record = " << textOf(saved));
    throwUnresolved(L"Multiple branch candidates on dsid " + groupIdOrUnknown(saved), stored, saved);
  }
  const std::wstring& key = *branchCandidates.begin();
  ZR_LOG(conflictLog(), ZR_LOG_INFO, L"Replicating " << groupIdOf(saved) << L" on version " << key);
  const ZrClock::TimePoint start = ZrClock::current().now();
  // The replica gets this single version, with its "previous_key" emptied and "source_dsid" naming
  // the group, so the copy starts a chain of its own. The branch marks set above remain in saved.
  // The loop has already checked that the key is a record in the map.
  branch = replicateFileGroupRecord(saved, KeySet{key});
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now() - start);
  ZR_LOG(conflictLog(), ZR_LOG_INFO,
         L"Finished replicating " << groupIdOf(saved) << L".  Elapsed time: " << elapsed.count() << L" ms.");
  branchKey = key;
}
