/*
 * Derives from a group's record the facts that prune decisions rest on: the nearest version to the
 * chain's head that is on the server, and the highest counter of each volume. Both passes clear
 * their earlier result first and leave it empty when the fields they need are missing.
 * isLatestOfItsVolume answers from the collected counters, so it returns false for every key until
 * collectLatestPerVolume has run.
 */
#include "filegroup/zrprunecheck.h"

#include <set>

#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfilekey.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* pruneLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.file.group.pruning");
  return logger;
}

// The text of a field; false when it is missing or holds no text.
bool readText(const ZrRecord& record, const char* name, std::wstring& out) {
  const ZrRecordField field = record.lookupField(name);
  return field.isValid() && field.getString(out);
}

// The sub-record a field holds; false when it is missing or holds none.
bool readRecord(const ZrRecord& record, const char* name, ZrRecord& out) {
  const ZrRecordField field = record.lookupField(name);
  return field.isValid() && field.getType() == ZrValue::kRecord && field.getRecord(out);
}

// The key's volume and counter; false for any text that is not a version key.
bool parseVersionKey(const std::wstring& key, ZrFileKeyArgs& args) {
  if (!isFileKey(key)) return false;
  // The mark alone does not make a key well formed: !1-2 passes isFileKey, and parseFileKey then
  // throws. Catching it here lets one malformed name be skipped without ending the caller's scan.
  try {
    args = parseFileKey(key);
  } catch (const ZrFileKeyFormatException&) {
    return false;
  }
  return true;
}

}  // namespace

void ZrPruneCheck::findMostRecentServerKey(const ZrRecord& group) {
  m_mostRecentServerKey.clear();
  std::wstring key;
  if (!readText(group, zr_filegroup::kLastKey, key)) return;
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readRecord(group, zr_filegroup::kGlobalMap, versions)) return;

  std::set<std::wstring> visited;
  while (!key.empty()) {
    if (!visited.insert(key).second) {
      ZR_LOG(pruneLog(), ZR_LOG_WARNING, L"The version chain returns to " << key << L"; no version on the server");
      return;
    }
    ZrRecord version(ZrRecord::kUnbound);
    // A gap in the chain ends the search with no key found; older versions behind the gap are not
    // considered.
    if (!readRecord(versions, zr::toNarrow(key).c_str(), version)) return;
    const ZrRecordField present = version.lookupField(zr_filegroup::kPresentOnServer);
    bool onServer = false;
    if (present.isValid() && present.getBool(onServer) && onServer) {
      m_mostRecentServerKey = key;
      return;
    }
    std::wstring previous;
    // The local previous key takes precedence over the general one, which is read only when the
    // local one is missing, unreadable or empty. If neither gives text, the empty key ends the
    // loop.
    if (!readText(version, zr_filegroup::kLocalPreviousKey, previous) || previous.empty()) {
      previous.clear();
      readText(version, zr_filegroup::kPreviousKey, previous);
    }
    key = std::move(previous);
  }
}

void ZrPruneCheck::collectLatestPerVolume(const ZrRecord& group) {
  m_latestPerVolume.clear();
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readRecord(group, zr_filegroup::kGlobalMap, versions)) return;
  for (ZrRecordFieldIterator it = versions.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& entry = it.field();
    if (entry.getType() != ZrValue::kRecord) continue;
    ZrFileKeyArgs args;
    if (!parseVersionKey(zr::fromNarrow(entry.getName()), args)) continue;
    // emplace leaves an existing entry alone, so the counter is raised separately. Entries !1_4,
    // !1_9 and !2_3 give 9 for volume 1 and 3 for volume 2, in whatever order the fields come.
    auto [at, inserted] = m_latestPerVolume.emplace(args.volumeId, args.counter);
    if (!inserted && args.counter > at->second) at->second = args.counter;
  }
}

bool ZrPruneCheck::isLatestOfItsVolume(const std::wstring& key) const {
  ZrFileKeyArgs args;
  if (!parseVersionKey(key, args)) return false;
  const auto at = m_latestPerVolume.find(args.volumeId);
  return at != m_latestPerVolume.end() && at->second == args.counter;
}
