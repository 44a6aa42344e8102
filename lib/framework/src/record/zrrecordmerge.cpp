// Conflict merge of two versions of one record: the field-by-field rules of
// a local save, a sync upload and a sync download, each decision logged with
// its reason.

#include <cstring>
#include <iomanip>

#include "log/zrlog.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* conflictLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record.conflicts");
  return s_log;
}

ZrLogger* recordLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record");
  return s_log;
}

// 4 blanks per depth, the field name right-aligned in 10 characters, ": ".
struct Prefix {
  int depth;
  std::wstring name;
};

std::wostream& operator<<(std::wostream& os, const Prefix& p) {
  for (int i = 0; i < p.depth; ++i) os << L"    ";
  return os << std::setw(10) << p.name << L": ";
}

struct RevisionText {
  const ZrFieldRevision& r;
};

std::wostream& operator<<(std::wostream& os, const RevisionText& t) {
  return os << t.r.masterVolume << L'.' << t.r.masterNumber << L'.' << t.r.currentVolume << L'.' << t.r.currentNumber;
}

struct ValueText {
  const ZrValue& value;
};

std::wostream& operator<<(std::wostream& os, const ValueText& t) {
  t.value.print(os);
  return os;
}

bool isLocalSave(int32_t type) { return type == ZrMergeInfo::kLocalSave || type == ZrMergeInfo::kLocalSaveAlso; }

bool isSync(int32_t type) { return type == ZrMergeInfo::kSyncUpload || type == ZrMergeInfo::kSyncDownload; }

bool has(const ZrRecordField& field, uint8_t flag) { return (field.getFlags() & flag) != 0; }

// The local-save rules; also what decides a dirty field in the sync merges.
bool decideLocalSave(const ZrRecordField& from, const ZrRecordField* to, bool fromDirty, std::wstring& reason) {
  if (has(from, ZrRecordField::kManuallyResolved)) {
    reason = L"memory is manually resolved";
    return false;
  }
  if (to != nullptr && has(*to, ZrRecordField::kManuallyResolved)) {
    reason = L"server is manually resolved";
    return false;
  }
  if (fromDirty) {
    reason = L"dirty";
    return true;
  }
  if (to != nullptr) {
    reason = L"not dirty";
    return false;
  }
  ZR_THROW(recordLog(),
           ZrRecordException(ZR_MSG(L"in-memory field '" << utf8ToWide(from.getName())
                                                         << L"' not dirtied, and does not exist in new record")));
}

bool decideDownload(const ZrRecordField& from, const ZrRecordField* to, const ZrFieldRevision& f,
                    const ZrFieldRevision& t, bool fromDirty, std::wstring& reason) {
  if (has(from, ZrRecordField::kLocal)) {
    reason = L"server is local";
    return false;
  }
  if (has(from, ZrRecordField::kManuallyResolved)) {
    reason = L"server is manually resolved";
    return false;
  }
  if (fromDirty) return decideLocalSave(from, to, fromDirty, reason);
  if (to == nullptr) {
    reason = L"not on client";
    return true;
  }
  if (has(*to, ZrRecordField::kManuallyResolved)) {
    reason = L"client is manually resolved";
    return false;
  }
  if (has(*to, ZrRecordField::kLocal)) {
    reason = L"client is local";
    return false;
  }
  if (f.currentVolume == t.masterVolume && f.currentNumber == t.masterNumber) {
    reason = L"sync re-download";
    return false;
  }
  if (f.currentVolume != t.currentVolume) {
    reason = L"sync download of change from different client";
    return true;
  }
  if (f.currentNumber >= t.currentNumber) {
    reason = L"sync download of latest client version";
    return true;
  }
  reason = L"sync download of old client version";
  return false;
}

bool decideUpload(const ZrRecordField& from, const ZrRecordField* to, const ZrFieldRevision& f,
                  const ZrFieldRevision& t, bool fromDirty, std::wstring& reason) {
  if (has(from, ZrRecordField::kLocal)) {
    reason = L"client is local";
    return false;
  }
  if (has(from, ZrRecordField::kManuallyResolved)) {
    reason = L"client is manually resolved";
    return true;
  }
  if (fromDirty) return decideLocalSave(from, to, fromDirty, reason);
  if (to == nullptr) {
    reason = L"not on server";
    return true;
  }
  if (has(*to, ZrRecordField::kManuallyResolved)) {
    reason = L"server is manually resolved";
    return true;
  }
  if (has(*to, ZrRecordField::kLocal)) {
    reason = L"server is local";
    return false;
  }
  if (f.masterVolume == f.currentVolume && f.masterNumber == f.currentNumber) {
    reason = L"client is unchanged";
    return false;
  }
  if (f.masterVolume == t.currentVolume && f.masterNumber == t.currentNumber) {
    reason = L"client is based on server and made a change";
    return true;
  }
  if (f.currentVolume != t.currentVolume) {
    reason = L"client is older than server (different master volume)";
    return false;
  }
  if (t.currentNumber >= f.currentNumber) {
    reason = L"server is based on client volume and client version is not newer";
    return false;
  }
  reason = L"server is based on client volume and client version is newer";
  return true;
}

}  // namespace

void ZrRecord::mergeRecords(const ZrRecord& from, ZrRecord& to, const ZrMergeInfo& info) {
  ZrLogger* const log = conflictLog();
  ZR_LOG(log, ZR_LOG_DEBUG2, L"*** begin conflict resolution ***");
  ZR_LOG(log, ZR_LOG_DEBUG2, L"  type: " << info.type);
  ZR_LOG(log, ZR_LOG_DEBUG2, L"vol-id: " << info.volumeId);
  ZR_LOG(log, ZR_LOG_DEBUG2, L"  FROM: " << &from);
  ZR_LOG(log, ZR_LOG_DEBUG2, L"    TO: " << static_cast<const ZrRecord*>(&to));
  mergeRecordFields(from, to, info, 0);
  ZR_LOG(log, ZR_LOG_DEBUG2, L"    TO: " << static_cast<const ZrRecord*>(&to));
  ZR_LOG(log, ZR_LOG_DEBUG2, L"*** end conflict resolution ***");
}

void ZrRecord::mergeRecordFields(const ZrRecord& from, ZrRecord& to, const ZrMergeInfo& info, int depth) {
  checkLevel(uint32_t(depth));
  const ZrRecordWalk walk(from);
  if (to.getObjectType().getTypePath().empty() && !from.getObjectType().getTypePath().empty()) {
    to.setObjectType(from.getObjectType(), false);
  }
  ZrMergeContext context;
  context.from = &from;
  context.to = &to;
  context.info = &info;
  context.reason.clear();
  context.depth = depth;

  const uint32_t fromCount = from.isBound() ? from.usedFieldCount() : 0;
  uint32_t i = 0;
  uint32_t j = 0;
  while (true) {
    const uint32_t toCount = to.isBound() ? to.usedFieldCount() : 0;
    if (i >= fromCount && j >= toCount) break;
    const ZrRecordField fromField = i < fromCount ? from.fieldAt(i) : ZrRecordField();
    const ZrRecordField toField = j < toCount ? to.fieldAt(j) : ZrRecordField();
    int order;
    if (!fromField.isValid()) {
      order = 1;
    } else if (!toField.isValid()) {
      order = -1;
    } else {
      // Names compare byte-wise as unsigned, as the TOC is sorted.
      order = std::strcmp(fromField.getName(), toField.getName());
    }
    if (order == 0) {
      mergeField(&fromField, &toField, j, context);
      ++i;
      ++j;
    } else if (order < 0) {
      mergeField(&fromField, nullptr, j, context);
      ++i;
    } else {
      mergeField(nullptr, &toField, j, context);
      ++j;
    }
  }
}

void ZrRecord::mergeField(const ZrRecordField* from, const ZrRecordField* to, uint32_t& toWalk,
                          ZrMergeContext& context) {
  ZrLogger* const log = conflictLog();
  const int depth = context.depth;
  const std::wstring name = utf8ToWide(from != nullptr ? from->getName() : to->getName());
  const Prefix prefix{depth, name};

  if (from == nullptr) {
    ZR_LOG(log, ZR_LOG_DEBUG2, prefix << L"skipped because not in FROM");
    return;
  }

  ZrFieldRevision newRevision;
  const bool accepted = decideMerge(*from, to, newRevision, context);
  ZrRecordField target = to != nullptr ? *to : ZrRecordField();
  if (accepted) {
    ZR_LOG(log, ZR_LOG_DEBUG2, prefix << L"accepted because " << context.reason);
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new info is " << RevisionText{newRevision});
    const uint8_t fromFlags = from->getFlags();
    if ((fromFlags & ZrRecordField::kNotPersisted) == 0) {
      if (!target.isValid()) {
        ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    field does not exist, creating");
        target = context.to->insertField(from->getName(), toWalk);
        ++toWalk;
      }
      if (from->getType() == ZrValue::kRecord) {
        target.makeRecord(ZrRecord::kDefaultTocCapacity);
        target.setFlags(fromFlags);
        ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new value is a subrecord");
      } else {
        ZrValue value;
        from->getValue(value);
        target.setValue(value, fromFlags);
        if (from->isSecret()) {
          ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new value is <not shown>");
        } else {
          ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new value is " << ValueText{value});
        }
      }
      target.setRevision(newRevision);
    } else if (target.isValid()) {
      // A field that is never stored passes on only its flags and revision.
      target.setFlags(fromFlags);
      target.setRevision(newRevision);
    }
  } else {
    ZR_LOG(log, ZR_LOG_DEBUG2, prefix << L"rejected because " << context.reason);
  }

  // Sub-records merge field by field whatever the field's own decision was.
  if (!from->isValid() || !target.isValid()) {
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"- not recursing into because TO or FROM field is invalid");
    return;
  }
  if (from->getType() != ZrValue::kRecord || target.getType() != ZrValue::kRecord) {
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"- not recursing into because TO or FROM field is not a record ");
    return;
  }
  if (isSync(context.info->type) && (has(*from, ZrRecordField::kLocal) || has(target, ZrRecordField::kLocal))) {
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"- not recursing into because TO or FROM field is local ");
    return;
  }
  ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"recursing");
  ZrRecordWalk::visit();
  ZrRecord fromSub(ZrRecord::kUnbound);
  ZrRecord toSub(ZrRecord::kUnbound);
  from->getRecord(fromSub);
  target.bindRecord(toSub);
  mergeRecordFields(fromSub, toSub, *context.info, depth + 1);
}

bool ZrRecord::decideMerge(const ZrRecordField& from, const ZrRecordField* to, ZrFieldRevision& newRevision,
                           ZrMergeContext& context) {
  const ZrFieldRevision f = from.getRevision();
  const ZrFieldRevision t = to != nullptr ? to->getRevision() : ZrFieldRevision();
  const int32_t type = context.info->type;
  const bool fromDirty = f.currentVolume == 0;
  context.reason = L"unknown";

  bool accepted = false;
  if (isLocalSave(type)) {
    accepted = decideLocalSave(from, to, fromDirty, context.reason);
  } else if (type == ZrMergeInfo::kSyncDownload) {
    accepted = decideDownload(from, to, f, t, fromDirty, context.reason);
  } else if (type == ZrMergeInfo::kSyncUpload) {
    accepted = decideUpload(from, to, f, t, fromDirty, context.reason);
  }

  newRevision = t;
  if (!accepted) return false;
  if (isLocalSave(type) || fromDirty) {
    // A local change keeps TO's master and counts its own versions on the
    // local volume.
    if (to != nullptr) {
      newRevision.currentNumber = t.currentNumber + 1;
    } else {
      newRevision.masterVolume = 0;
      newRevision.masterNumber = 0;
      newRevision.currentNumber = 1;
    }
    newRevision.currentVolume = context.info->volumeId;
  } else if (type == ZrMergeInfo::kSyncUpload) {
    newRevision.currentVolume = f.currentVolume;
    newRevision.currentNumber = f.currentNumber;
  } else {
    // A downloaded version is mastered where it was current.
    newRevision = {f.currentVolume, f.currentNumber, f.currentVolume, f.currentNumber};
  }
  return true;
}
