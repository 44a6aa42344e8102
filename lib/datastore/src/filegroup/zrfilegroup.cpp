/*
 * Looks up versions of a file group, both in the loaded object's maps and directly in a group's
 * record. Versions in the record form chains through their previous keys; getHeadRevisions returns
 * the chain ends by collecting candidates and then erasing the keys that another version follows.
 * isObsoleteKey rules out keys that pruning has passed, and readSubRecord is the shared way into
 * the nested records.
 */
#include "filegroup/zrfilegroup.h"

#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilekey.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrfilegroupfields.h"

namespace {

ZrLogger* groupLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

constexpr char kPrunedVersions[] = "pruned_versions";
constexpr char kNotHeadRevision[] = "not_head_revision";
// The previous key of a version that conflict resolution cut off the chain.
constexpr wchar_t kBranchMark[] = L"!branch";
constexpr char kVersionMark = '!';

// The sub-record a field of the record holds; false, with out unbound, when
// there is none. (Never ZrRecord::clear: it would empty whatever out was
// bound to.)
bool readSubRecord(const ZrRecord& record, const char* name, ZrRecord& out) {
  const ZrRecordField field = record.lookupField(name);
  if (field.isValid() && field.getType() == ZrValue::kRecord && field.getRecord(out)) return true;
  out = ZrRecord(ZrRecord::kUnbound);
  return false;
}

// "local_previous_key" when it is set, else "previous_key"; empty when neither is.
std::wstring effectivePreviousKey(const ZrRecord& version) {
  std::wstring key;
  if (ZrRecordAccess::getString(version, zr_filegroup::kLocalPreviousKey, key) == ZrRecordAccess::kFound &&
      !key.empty())
    return key;
  ZrRecordAccess::getString(version, zr_filegroup::kPreviousKey, key);
  return key;
}

// A version is no candidate when it is flagged as not a head, has the branch mark as its previous
// key, or is obsolete. The mark is looked up in "previous_key" alone, so a local previous key does
// not hide it.
bool isHeadCandidate(const std::wstring& key, const ZrRecord& version, const ZrRecord& group) {
  bool notHead = false;
  if (ZrRecordAccess::getBool(version, kNotHeadRevision, notHead) == ZrRecordAccess::kFound && notHead) return false;
  std::wstring previous;
  if (ZrRecordAccess::getString(version, zr_filegroup::kPreviousKey, previous) == ZrRecordAccess::kFound &&
      previous == kBranchMark) {
    return false;
  }
  return !ZrFileGroup::isObsoleteKey(key, group);
}

}  // namespace

// An empty key asks for any version and is overwritten with the key chosen: the first local entry,
// or the first global one when the local map is empty. With a key given, the local map wins over
// the global one. The result points into the group's own map and is null when nothing matches.
ZrFileInfo* ZrFileGroup::getFileInfo(std::wstring& key) {
  if (key.empty()) {
    FileInfoMap& map = !m_localMap.empty() ? m_localMap : m_globalMap;
    if (map.empty()) {
      ZR_LOG(groupLog(), ZR_LOG_DEBUG2, L"No FileInfo in group " << getDsId().getPath());
      return nullptr;
    }
    key = map.begin()->first;
    return &map.begin()->second;
  }
  auto local = m_localMap.find(key);
  if (local != m_localMap.end()) return &local->second;
  auto global = m_globalMap.find(key);
  if (global != m_globalMap.end()) return &global->second;
  ZR_LOG(groupLog(), ZR_LOG_DEBUG2, L"FileInfo not found in " << getDsId().getPath() << L" for key " << key);
  return nullptr;
}

ZrFileGroup::KeySet ZrFileGroup::getHeadRevisions(const ZrRecord& group) {
  KeySet candidates;
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readSubRecord(group, zr_filegroup::kGlobalMap, versions)) return candidates;

  KeySet followed;
  for (ZrRecordFieldIterator it = versions.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& field = it.field();
    if (field.getName()[0] != kVersionMark) continue;
    if (field.getFlags() & ZrRecordField::kNotPersisted) continue;  // deleted
    ZrRecord version(ZrRecord::kUnbound);
    if (field.getType() != ZrValue::kRecord || !field.getRecord(version)) continue;
    // Noted before the candidate test, so a version that cannot be a head itself still rules out
    // its predecessor. If !b and !c both follow !a, only !a is followed, and !b and !c remain as
    // two heads.
    std::wstring previous = effectivePreviousKey(version);
    if (!previous.empty()) followed.insert(std::move(previous));
    const std::wstring key = zr::fromNarrow(field.getName());
    if (isHeadCandidate(key, version, group)) candidates.insert(key);
  }
  // Erased only after the whole walk, since a version may be visited before the one that follows
  // it.
  for (const std::wstring& key : followed) candidates.erase(key);
  return candidates;
}

bool ZrFileGroup::isObsoleteKey(const std::wstring& key, const ZrRecord& group) {
  if (!isFileKey(key)) {
    ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' not obsolete; it is not a Kingfisher version");
    return false;
  }
  ZrFileKeyArgs args;
  try {
    args = parseFileKey(key);
  } catch (const ZrFileKeyFormatException&) {
    ZR_LOG_LOC(groupLog(), ZR_LOG_ERROR,
               L"Key '" << key << L"' not obsolete; it is not a Kingfisher version, but it looks like one");
    return false;
  }
  ZrRecord pruned(ZrRecord::kUnbound);
  if (!readSubRecord(group, kPrunedVersions, pruned)) {
    ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' not obsolete; no pruned versions map");
    return false;
  }
  // The map holds the highest pruned counter for each volume id. With 12 stored under "7", a key
  // of volume 7 with counter 12 is obsolete and one with counter 13 is not; a volume without an
  // entry has no obsolete keys.
  int64_t highest = 0;
  if (ZrRecordAccess::getInt64(pruned, std::to_string(args.volumeId).c_str(), highest) == ZrRecordAccess::kFound &&
      static_cast<uint64_t>(highest) >= args.counter) {
    ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' is obsolete");
    return true;
  }
  ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' not obsolete");
  return false;
}

bool ZrFileGroup::getVersionRecord(const ZrRecord& group, const std::wstring& key, ZrRecord& version) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readSubRecord(group, zr_filegroup::kGlobalMap, versions)) {
    version = ZrRecord(ZrRecord::kUnbound);
    return false;
  }
  return readSubRecord(versions, zr::toNarrow(key).c_str(), version);
}
