#include "filegroup/zrfilegroup.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfilekey.h"
#include "filegroup/zrfilekeysource.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "util/zrtimeutil.h"
#include "zrfilerecordmaps.h"

namespace {

ZrLogger* groupLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

constexpr wchar_t kFileGroupTypeName[] = L"ZrFileGroup";
constexpr uint8_t kLocalFlags = ZrRecordField::kLocal;
constexpr uint8_t kSharedFlags = ZrRecordAccess::kKeepFlags;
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

// isObsoleteKey with the group's pruned versions map read already (null
// when the group has none).
bool isObsoleteKeyIn(const std::wstring& key, const ZrRecord* pruned) {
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
  if (pruned == nullptr) {
    ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' not obsolete; no pruned versions map");
    return false;
  }
  int64_t highest = 0;
  if (ZrRecordAccess::getInt64(*pruned, std::to_string(args.volumeId).c_str(), highest) == ZrRecordAccess::kFound &&
      static_cast<uint64_t>(highest) >= args.counter) {
    ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' is obsolete");
    return true;
  }
  ZR_LOG(groupLog(), ZR_LOG_DEBUG3, L"Key '" << key << L"' not obsolete");
  return false;
}

// What one version of "global_map" says of the chain: its key, the key it
// follows ("local_previous_key" when it is set, else "previous_key"; empty
// when neither is) and whether it may be a head.
struct VersionLink {
  std::wstring key;
  std::wstring previous;
  bool candidate = false;
};

// Reads the version held by a field of "global_map"; false for a field that
// is no version (not "!...", deleted, or holding no sub-record).
bool readVersionLink(const ZrRecordField& field, const ZrRecord* pruned, VersionLink& link) {
  if (field.getName()[0] != kVersionMark) return false;
  if (field.getFlags() & ZrRecordField::kNotPersisted) return false;  // deleted
  // A view sharing the map's holder: nothing is written through it.
  ZrRecord version(ZrRecord::kUnbound);
  if (field.getType() != ZrValue::kRecord || !field.bindRecord(version)) return false;
  // "previous_key" is read once: it is both the fallback of the followed
  // key and the mark of a version conflict resolution cut off.
  std::wstring previous;
  const bool hasPrevious =
      ZrRecordAccess::getString(version, zr_filegroup::kPreviousKey, previous) == ZrRecordAccess::kFound;
  std::wstring local;
  if (ZrRecordAccess::getString(version, zr_filegroup::kLocalPreviousKey, local) == ZrRecordAccess::kFound &&
      !local.empty()) {
    link.previous = std::move(local);
  } else {
    link.previous = previous;
  }
  link.key = zr::fromNarrow(field.getName());
  bool notHead = false;
  if (ZrRecordAccess::getBool(version, zr_filegroup::kNotHeadRevision, notHead) == ZrRecordAccess::kFound && notHead) {
    link.candidate = false;
  } else if (hasPrevious && previous == kBranchMark) {
    link.candidate = false;
  } else {
    link.candidate = !isObsoleteKeyIn(link.key, pruned);
  }
  return true;
}

// Calls visit(link) for every version of the group's "global_map", in field
// order; false when there is no such map.
template <class Visit>
bool forEachVersion(const ZrRecord& group, Visit&& visit) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readSubRecord(group, zr_filegroup::kGlobalMap, versions)) return false;
  // The pruned versions map, read once for every version's obsolete test.
  ZrRecord pruned(ZrRecord::kUnbound);
  const bool hasPruned = readSubRecord(group, zr_filegroup::kPrunedVersions, pruned);
  VersionLink link;
  for (ZrRecordFieldIterator it = versions.beginFields(); it.hasNext(); ++it) {
    it.next();
    if (readVersionLink(it.field(), hasPruned ? &pruned : nullptr, link)) visit(link);
  }
  return true;
}

// A version map: each version saved into its own field, so that its field
// flags and the fields it does not exchange stay; a version field that holds
// no record stops the load, leaving the map empty.
void exchangeVersionMap(ZrRecordExchange& ex, const char* name, ZrFileGroup::FileInfoMap& map, uint8_t flags) {
  ZrFileInfo scratch;
  zr_filegroup::exchangeMapField(
      ex, name, map, flags,
      [](ZrRecordField& field, ZrFileInfo& info) { ZrRecordAccess::saveObject(field, info, kSharedFlags); },
      [&scratch](const ZrRecordField& field, ZrFileInfo& info) {
        ZrRecord version(ZrRecord::kUnbound);
        if (field.getType() != ZrValue::kRecord || !field.getRecord(version)) return false;
        scratch.load(version);
        info = scratch;
        return true;
      });
}

}  // namespace

ZrFileGroup::ZrFileGroup() = default;

ZrFileGroup::~ZrFileGroup() = default;

void ZrFileGroup::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeVersionMap(ex, zr_filegroup::kLocalMap, m_localMap, kLocalFlags);
  exchangeVersionMap(ex, zr_filegroup::kGlobalMap, m_globalMap, kSharedFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kLocalReplica, m_localReplica, false, kLocalFlags);
  exchangeStringFieldWithDefault(ex, zr_filegroup::kLastKey, m_lastKey, zr_filegroup::kLastKeyFlags);
  exchangeInt64FieldWithDefault(ex, zr_filegroup::kLastModified, m_lastModified, 0, kSharedFlags);
  exchangeInt64FieldWithDefault(ex, zr_filegroup::kDateDeleted, m_dateDeleted, 0, kSharedFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kMonTmp, m_monTmp, false, kLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kOverQuota, m_overQuota, false, kSharedFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kSharedFolderOverQuota, m_sharedFolderOverQuota, false, kSharedFlags);
  zr_filegroup::exchangeMapField(
      ex, zr_filegroup::kPrunedVersions, m_prunedVersions, kSharedFlags,
      [](ZrRecordField& field, int64_t value) { field.setInt64(value, kSharedFlags); },
      [](const ZrRecordField& field, int64_t& value) { return field.getInt64(value); });
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kDelAfterReplication, m_delAfterReplication, false, kSharedFlags);
  // Each entry an object field; one that does not load as media information
  // empties the map.
  zr_filegroup::exchangeMapField(
      ex, zr_filegroup::kMediaInfoMap, m_mediaInfoMap, kSharedFlags,
      [](ZrRecordField& field, const std::shared_ptr<ZrMediaInfo>& info) {
        if (info) {
          ZrRecordAccess::saveObject(field, *info, kSharedFlags);
        } else {
          field.setValue(ZrValue(), kSharedFlags);
        }
      },
      [](const ZrRecordField& field, std::shared_ptr<ZrMediaInfo>& info) {
        std::unique_ptr<ZrObject> object;
        if (ZrRecordAccess::getFieldObject(field, object) != ZrRecordAccess::kFound || !object) return false;
        auto* typed = dynamic_cast<ZrMediaInfo*>(object.get());
        if (typed == nullptr) return false;
        object.release();
        info.reset(typed);
        return true;
      });
  exchangeOptionalObjectField(ex, zr_filegroup::kGroupMediaType, m_mediaType);
  exchangeCommonFile(ex);
  exchangeChangeHistory(ex);
  exchangeOptionalObjectField(ex, zr_filegroup::kWebLink, m_webLink);
}

ZrFileInfo* ZrFileGroup::getFileInfoByKey(const wchar_t* key) {
  if (key == nullptr) return nullptr;
  std::wstring copy(key);
  return getFileInfo(copy);
}

ZrFileGroup::FileInfoIterator::FileInfoIterator(ZrFileGroup& group)
    : m_group(group), m_position(group.m_globalMap.begin()) {}

bool ZrFileGroup::FileInfoIterator::next(std::wstring& key, bool& fromGlobal, ZrFileInfo*& info) {
  key.clear();
  fromGlobal = false;
  info = nullptr;
  if (m_inGlobal && m_position == m_group.m_globalMap.end()) {
    m_inGlobal = false;
    m_position = m_group.m_localMap.begin();
  }
  if (!m_inGlobal && m_position == m_group.m_localMap.end()) return false;
  key = m_position->first;
  info = &m_position->second;
  fromGlobal = m_inGlobal;
  ++m_position;
  return true;
}

bool ZrFileGroup::readFileInfo(const ZrRecord& group, ZrFileInfo& info, const wchar_t* key) {
  const std::string name = zr::toNarrow(key);
  for (const char* map : {zr_filegroup::kGlobalMap, zr_filegroup::kLocalMap}) {
    ZrRecord versions(ZrRecord::kUnbound);
    ZrRecord version(ZrRecord::kUnbound);
    if (readSubRecord(group, map, versions) && readSubRecord(versions, name.c_str(), version)) {
      info.load(version);
      return true;
    }
  }
  return false;
}

ZrRecord ZrFileGroup::readPrunedVersions(const ZrRecord& group, const char* field) {
  ZrRecord pruned(ZrRecord::kUnbound);
  if (readSubRecord(group, field, pruned)) return pruned;
  return ZrRecord();
}

ZrPrunedVersionsList ZrFileGroup::prunedVersionsField(bool client) {
  return client ? ZrPrunedVersionsList{zr_filegroup::kClientPrunedVersions, ZrPrunedVersionsList::kClientMode}
                : ZrPrunedVersionsList{zr_filegroup::kPrunedVersions, ZrPrunedVersionsList::kServerMode};
}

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
  // The followed keys in a vector sorted as KeySet orders them: only the
  // heads, few, go into the set.
  std::vector<std::wstring> candidates;
  std::vector<std::wstring> followed;
  forEachVersion(group, [&](VersionLink& link) {
    if (!link.previous.empty()) followed.push_back(std::move(link.previous));
    if (link.candidate) candidates.push_back(link.key);
  });
  const zr::Utf16Less less;
  std::sort(followed.begin(), followed.end(), less);
  KeySet heads;
  for (std::wstring& key : candidates) {
    if (!std::binary_search(followed.begin(), followed.end(), key, less)) heads.insert(std::move(key));
  }
  return heads;
}

bool ZrFileGroup::getSoleHeadRevision(const ZrRecord& group, std::wstring& key) {
  // getHeadRevisions without its sets: the candidates (each once) and the
  // followed keys in small vectors, as a group has few versions.
  std::vector<std::wstring> candidates;
  std::vector<std::wstring> followed;
  forEachVersion(group, [&](VersionLink& link) {
    if (!link.previous.empty()) followed.push_back(std::move(link.previous));
    if (link.candidate && std::find(candidates.begin(), candidates.end(), link.key) == candidates.end()) {
      candidates.push_back(link.key);
    }
  });
  const std::wstring* head = nullptr;
  for (const std::wstring& candidate : candidates) {
    if (std::find(followed.begin(), followed.end(), candidate) != followed.end()) continue;
    if (head != nullptr) return false;
    head = &candidate;
  }
  if (head == nullptr) return false;
  key = *head;
  return true;
}

bool ZrFileGroup::isObsoleteKey(const std::wstring& key, const ZrRecord& group) {
  ZrRecord pruned(ZrRecord::kUnbound);
  const bool hasPruned = readSubRecord(group, zr_filegroup::kPrunedVersions, pruned);
  return isObsoleteKeyIn(key, hasPruned ? &pruned : nullptr);
}

bool ZrFileGroup::getVersionRecord(const ZrRecord& group, const std::wstring& key, ZrRecord& version) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!readSubRecord(group, zr_filegroup::kGlobalMap, versions)) {
    version = ZrRecord(ZrRecord::kUnbound);
    return false;
  }
  return readSubRecord(versions, zr::toNarrow(key).c_str(), version);
}

void ZrFileGroup::setMediaType(const ZrMediaType& type) {
  m_mediaType = std::make_unique<ZrMediaType>(type);
  if (type.getType() == ZrMediaType::known(ZrMediaType::kVideoAvi).getType()) {
    m_mediaInfoMap[zr::fromNarrow(type.getType())] = createMediaInfo(type);
  }
}

void ZrFileGroup::addGlobalFile(const ZrFileInfo& version, const std::wstring& key) {
  if (m_localMap.count(key) != 0 || m_globalMap.count(key) != 0) {
    ZR_LOG_LOC(groupLog(), ZR_LOG_ERROR,
               L"addGlobalFile - FileInfo already exists in group " << getDsId().getPath() << L" with key " << key);
    return;
  }
  ZR_LOG(groupLog(), ZR_LOG_DEBUG2, L"Adding FileInfo to global map " << getDsId().getPath() << L" with key " << key);
  m_globalMap[key] = version;
}

void ZrFileGroup::removeFile(const std::wstring& key) {
  if (m_localMap.erase(key) != 0 || m_globalMap.erase(key) != 0) return;
  ZR_LOG_LOC(groupLog(), ZR_LOG_ERROR,
             L"removeFile: FileInfo not found in " << getDsId().getPath() << L" for key " << key);
}

bool ZrFileGroup::updateFile(ZrFileInfo& version, const std::wstring& previousKey, std::wstring& newKey) {
  uint32_t volumeId = 0;
  uint64_t counter = 0;
  ZrFileKeySource* source = ZrFileKeySource::installed();
  if (source == nullptr || !source->generateKeyArgs(getDsId(), volumeId, counter)) {
    ZR_LOG_LOC(groupLog(), ZR_LOG_ERROR, L"updateFile " << getDsId().getPath() << L" - generateKeyArgs failed");
    return false;
  }
  newKey = formatFileKey(volumeId, counter);
  version.setPreviousKey(previousKey);
  m_lastModified = version.getLastModified();
  version.setTimeAdded(currentTimeMillis());
  addGlobalFile(version, newKey);
  return true;
}

bool ZrFileGroup::updateFile(ZrFileInfo& version, std::wstring& newKey) {
  return updateFile(version, getLastLocalKey(), newKey);
}

std::wstring ZrFileGroup::getLastLocalKey() {
  std::wstring key = m_lastKey;
  for (int step = 0; step < kMaxChainSteps && !key.empty(); ++step) {
    const ZrFileInfo* version = getFileInfo(key);
    if (version == nullptr) return std::wstring();
    if (version->hasLocalCopy() && version->getCacheName() == ZrFileInfo::kCacheNone) return key;
    key = version->getEffectivePreviousKey();
  }
  if (!key.empty()) {
    ZR_LOG_LOC(groupLog(), ZR_LOG_ERROR,
               L"getLastLocalKey: no end of the chain of " << getDsId().getPath() << L" after " << kMaxChainSteps
                                                           << L" versions");
  }
  return std::wstring();
}

ZrObjectType ZrFileGroup::getFileGroupObjectType() {
  return ZrObjectManager::instance().getFactory(kFileGroupTypeName).getObjectType();
}

bool ZrFileGroup::anyVersionOf(const ZrRecord& record, const std::function<bool(const ZrFileInfo&)>& test) {
  std::unique_ptr<ZrObject> object;
  try {
    object = ZrObjectManager::instance().createFromRecord(record);
  } catch (const ZrException&) {
    return false;  // not a loadable group
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) return false;
  FileInfoIterator versions(*group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    if (test(*info)) return true;
  }
  return false;
}

bool ZrFileGroup::readLastKey(const ZrRecord& group, std::wstring& key) {
  std::wstring text;
  if (ZrRecordAccess::getString(group, zr_filegroup::kLastKey, text) != ZrRecordAccess::kFound) return false;
  key = std::move(text);
  return true;
}

ZrFileGroup::KeySet ZrFileGroup::getNewVersionKeys(const ZrRecord& newGroup, const ZrRecord& oldGroup) {
  KeySet keys;
  ZrRecord added(ZrRecord::kUnbound);
  if (!readSubRecord(newGroup, zr_filegroup::kGlobalMap, added)) return keys;
  ZrRecord before(ZrRecord::kUnbound);
  const bool hasBefore = readSubRecord(oldGroup, zr_filegroup::kGlobalMap, before);
  for (ZrRecordFieldIterator it = added.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& field = it.field();
    if (field.getFlags() & ZrRecordField::kLocal) continue;
    if (hasBefore && before.lookupField(field.getName()).isValid()) continue;
    keys.insert(zr::fromNarrow(field.getName()));
  }
  return keys;
}
