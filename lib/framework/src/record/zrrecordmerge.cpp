// Conflict merge of two versions of one record: the field-by-field rules of
// a local save, a sync upload and a sync download, each decision logged with
// its reason. When no decision is logged, a field only in FROM (every field
// of a new record) is decided and written into TO in one step: its name and
// value blocks copied as they are, its revision and flags as mergeField
// would write them.

#include <cstring>
#include <iomanip>

#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "zrblockheader.h"

namespace {

ZrLogger* conflictLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record.conflicts");
  return s_log;
}

ZrLogger* recordLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record");
  return s_log;
}

// 4 blanks per depth, the field's name right-aligned in 10 characters, ": ".
// The name is read and converted only when a line is written.
struct Prefix {
  int depth;
  const ZrRecordField* field;
};

std::wostream& operator<<(std::wostream& os, const Prefix& p) {
  for (int i = 0; i < p.depth; ++i) os << L"    ";
  return os << std::setw(10) << utf8ToWide(p.field->getName()) << L": ";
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

bool has(uint8_t flags, uint8_t flag) { return (flags & flag) != 0; }

// A field's flags and revision, read once for a decision.
struct Side {
  uint8_t flags;
  ZrFieldRevision revision;
};

// The local-save rules; also what decides a dirty field in the sync merges.
// to is null when the field is only in FROM. refused: see ZrMergeInfo.
bool decideLocalSave(const ZrRecordField& fromField, const Side& from, const Side* to, bool fromDirty,
                     const wchar_t*& reason, bool* refused) {
  if (has(from.flags, ZrRecordField::kManuallyResolved)) {
    reason = L"memory is manually resolved";
    return false;
  }
  if (to != nullptr && has(to->flags, ZrRecordField::kManuallyResolved)) {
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
  if (refused != nullptr) {
    *refused = true;
    reason = L"not dirty and not in TO";
    return false;
  }
  ZR_THROW(recordLog(),
           ZrRecordException(ZR_MSG(L"in-memory field '" << utf8ToWide(fromField.getName())
                                                         << L"' not dirtied, and does not exist in new record")));
}

bool decideDownload(const ZrRecordField& fromField, const Side& from, const Side* to, bool fromDirty,
                    const wchar_t*& reason) {
  if (has(from.flags, ZrRecordField::kLocal)) {
    reason = L"server is local";
    return false;
  }
  if (has(from.flags, ZrRecordField::kManuallyResolved)) {
    reason = L"server is manually resolved";
    return false;
  }
  if (fromDirty) return decideLocalSave(fromField, from, to, fromDirty, reason, nullptr);
  if (to == nullptr) {
    reason = L"not on client";
    return true;
  }
  if (has(to->flags, ZrRecordField::kManuallyResolved)) {
    reason = L"client is manually resolved";
    return false;
  }
  if (has(to->flags, ZrRecordField::kLocal)) {
    reason = L"client is local";
    return false;
  }
  const ZrFieldRevision& f = from.revision;
  const ZrFieldRevision& t = to->revision;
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

bool decideUpload(const ZrRecordField& fromField, const Side& from, const Side* to, bool fromDirty,
                  const wchar_t*& reason) {
  if (has(from.flags, ZrRecordField::kLocal)) {
    reason = L"client is local";
    return false;
  }
  if (has(from.flags, ZrRecordField::kManuallyResolved)) {
    reason = L"client is manually resolved";
    return true;
  }
  if (fromDirty) return decideLocalSave(fromField, from, to, fromDirty, reason, nullptr);
  if (to == nullptr) {
    reason = L"not on server";
    return true;
  }
  if (has(to->flags, ZrRecordField::kManuallyResolved)) {
    reason = L"server is manually resolved";
    return true;
  }
  if (has(to->flags, ZrRecordField::kLocal)) {
    reason = L"server is local";
    return false;
  }
  const ZrFieldRevision& f = from.revision;
  const ZrFieldRevision& t = to->revision;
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
  context.depth = depth;

  // Both TOCs are sorted by name and walked side by side. Only the merge
  // inserts into TO's TOC (one field at a time, at the TO walk's index), so
  // its count is kept here rather than read back after every field.
  const uint32_t fromCount = from.isBound() ? from.usedFieldCount() : 0;
  uint32_t toCount = to.isBound() ? to.usedFieldCount() : 0;
  // Without decision lines to write, a field only in FROM takes the short way.
  const bool quiet = !conflictLog()->isEnabled(ZR_LOG_DEBUG2);
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < fromCount || j < toCount) {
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
      bool inserted = false;
      if (quiet && mergeNewField(fromField, to, j, context, inserted)) {
        if (inserted) {
          ++j;
          ++toCount;
        }
      } else {
        const uint32_t before = j;
        mergeField(&fromField, nullptr, j, context);
        toCount += j - before;
      }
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
  const Prefix prefix{depth, from != nullptr ? from : to};

  if (from == nullptr) {
    ZR_LOG(log, ZR_LOG_DEBUG2, prefix << L"skipped because not in FROM");
    return;
  }

  ZrFieldRevision newRevision;
  const bool accepted = decideMerge(*from, to, newRevision, context);
  const uint8_t fromFlags = from->getFlags();
  const int fromKind = from->getType();
  // TO's field: the one given, or the one made for FROM's value.
  ZrRecordField created;
  const ZrRecordField* target = to;
  if (accepted) {
    ZR_LOG(log, ZR_LOG_DEBUG2, prefix << L"accepted because " << context.reason);
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new info is " << RevisionText{newRevision});
    if ((fromFlags & ZrRecordField::kNotPersisted) == 0) {
      if (target == nullptr) {
        ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    field does not exist, creating");
        created = context.to->insertField(from->getName(), toWalk);
        target = &created;
        ++toWalk;
      }
      // Handles share their record's holder: a copy changes the same record.
      ZrRecordField field = *target;
      if (fromKind == ZrValue::kRecord) {
        field.makeRecord(ZrRecord::kDefaultTocCapacity);
        field.setFlags(fromFlags);
        ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new value is a subrecord");
      } else {
        field.copyValueOf(*from, fromFlags);
        if (log->isEnabled(ZR_LOG_DEBUG3)) {
          if (from->isSecret()) {
            ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new value is <not shown>");
          } else {
            ZrValue value;
            from->getValue(value);
            ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"    new value is " << ValueText{value});
          }
        }
      }
      field.setRevision(newRevision);
    } else if (target != nullptr) {
      // A field that is never stored passes on only its flags and revision.
      ZrRecordField field = *target;
      field.setFlags(fromFlags);
      field.setRevision(newRevision);
    }
  } else {
    ZR_LOG(log, ZR_LOG_DEBUG2, prefix << L"rejected because " << context.reason);
  }

  // Sub-records merge field by field whatever the field's own decision was.
  if (target == nullptr) {
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"- not recursing into because TO or FROM field is invalid");
    return;
  }
  if (fromKind != ZrValue::kRecord || target->getType() != ZrValue::kRecord) {
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"- not recursing into because TO or FROM field is not a record ");
    return;
  }
  if (isSync(context.info->type) &&
      (has(fromFlags, ZrRecordField::kLocal) || has(target->getFlags(), ZrRecordField::kLocal))) {
    ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"- not recursing into because TO or FROM field is local ");
    return;
  }
  ZR_LOG(log, ZR_LOG_DEBUG3, prefix << L"recursing");
  ZrRecordWalk::visit();
  // FROM's sub-record is only read: bound in place, without a holder of its own.
  ZrRecord fromSub(ZrRecord::kUnbound);
  ZrRecord toSub(ZrRecord::kUnbound);
  from->bindRecord(fromSub);
  target->bindRecord(toSub);
  mergeRecordFields(fromSub, toSub, *context.info, depth + 1);
}

bool ZrRecord::mergeNewField(const ZrRecordField& from, ZrRecord& to, uint32_t index, ZrMergeContext& context,
                             bool& inserted) {
  inserted = false;
  if (!from.isValid() || !to.isBound()) return false;
  const ZrContigBuf& src = *from.holder()->buf;
  // TO's buffer grows as the bytes are copied: they must lie in another.
  if (&src == to.m_holder->buf.get()) return false;
  const uint8_t* s = src.data();
  const uint32_t n = src.size();
  const uint32_t field = from.offset();
  if (uint64_t(field) + zr_layout::kFieldBlockSize > n || zr_block::head(s + field) != zr_block::kFieldHead) {
    return false;
  }
  // A name block as insertField writes it (a string block with a one-byte
  // size holding the name and its only 0 byte) is copied as it is.
  const uint32_t name = zr_block::u32(s + field + zr_layout::kFieldNameAt);
  if (name == 0 || uint64_t(name) + zr_layout::kShortHeadSize > n) return false;
  const uint32_t nameContent = s[name];
  const uint64_t nameEnd = uint64_t(name) + 1 + nameContent;
  if (nameContent >= zr_layout::kVarintOneByteLimit || nameContent <= zr_layout::kMinBlockContent || nameEnd > n ||
      s[name + zr_layout::kShortTypeAt] != ZrValue::kStringBlock ||
      s[name + zr_layout::kShortSlotCountAt] != zr_layout::kValueSlotCount || s[nameEnd - 1] != 0 ||
      std::memchr(s + name + zr_layout::kShortHeadSize, 0, size_t(nameEnd - 1 - name - zr_layout::kShortHeadSize)) !=
          nullptr) {
    return false;
  }
  // The value as setValue stores it: a value block with a one-byte size and
  // no slots is copied as it is; no value, or a null one, becomes the null
  // block. A sub-record of the usual shape is made empty and merged into.
  static constexpr uint8_t kNullBlock[] = {zr_layout::kMinBlockContent, ZrValue::kNullBlock,
                                           zr_layout::kValueSlotCount};
  const uint8_t* value = kNullBlock;
  uint32_t valueLength = sizeof kNullBlock;
  const uint32_t data = zr_block::u32(s + field + zr_layout::kFieldDataAt);
  if (data != 0) {
    if (uint64_t(data) + zr_layout::kShortHeadSize > n) return false;
    const uint32_t content = s[data];
    const int kind = content < zr_layout::kVarintOneByteLimit && uint64_t(data) + 1 + content <= n
                         ? ZrValue::kindOfBlockType(s[data + zr_layout::kShortTypeAt])
                         : ZrValue::kNull;
    if (kind == ZrValue::kRecord) {
      // (A sub-record too deep fails in mergeField, after its field was added.)
      if (uint64_t(data) + zr_layout::kRecordBlockSize > n || zr_block::head(s + data) != zr_block::kRecordHead ||
          to.level() + 1 > kMaxRecordLevel) {
        return false;
      }
      value = nullptr;
      valueLength = 0;
    } else {
      if (content >= zr_layout::kVarintOneByteLimit || content < zr_layout::kMinBlockContent ||
          uint64_t(data) + 1 + content > n || s[data + zr_layout::kShortSlotCountAt] != zr_layout::kValueSlotCount) {
        return false;
      }
      if (kind != ZrValue::kNull) {
        value = s + data;
        valueLength = 1 + content;
      }
    }
  }
  ZrFieldRevision revision;
  // Rejected, or taken over but never stored: TO gains nothing.
  if (!decideMerge(from, nullptr, revision, context)) return true;
  const uint8_t fromFlags = s[field + zr_layout::kFieldFlagsAt];
  if ((fromFlags & ZrRecordField::kNotPersisted) != 0) return true;
  const uint8_t flags = fromFlags == ZrRecordField::kKeepFlags ? 0 : uint8_t(fromFlags & ZrRecordField::kStoredMask);
  ZrRecord toSub(kUnbound);
  to.insertFilledField(s + name, uint32_t(nameEnd - name), value, valueLength, flags, revision, index, &toSub);
  inserted = true;
  if (value != nullptr) return true;
  // The new sub-record is filled as mergeField fills it.
  if (isSync(context.info->type) && has(uint8_t(fromFlags | flags), ZrRecordField::kLocal)) return true;
  ZrRecordWalk::visit();
  ZrRecord fromSub(kUnbound);
  from.bindRecord(fromSub);
  mergeRecordFields(fromSub, toSub, *context.info, context.depth + 1);
  return true;
}

bool ZrRecord::decideMerge(const ZrRecordField& from, const ZrRecordField* to, ZrFieldRevision& newRevision,
                           ZrMergeContext& context) {
  const Side f{from.getFlags(), from.getRevision()};
  Side t{0, ZrFieldRevision()};
  if (to != nullptr) t = Side{to->getFlags(), to->getRevision()};
  const Side* const toSide = to != nullptr ? &t : nullptr;
  const int32_t type = context.info->type;
  const bool fromDirty = f.revision.currentVolume == 0;
  context.reason = L"unknown";

  bool accepted = false;
  if (isLocalSave(type)) {
    accepted = decideLocalSave(from, f, toSide, fromDirty, context.reason, context.info->refused);
  } else if (type == ZrMergeInfo::kSyncDownload) {
    accepted = decideDownload(from, f, toSide, fromDirty, context.reason);
  } else if (type == ZrMergeInfo::kSyncUpload) {
    accepted = decideUpload(from, f, toSide, fromDirty, context.reason);
  }

  newRevision = t.revision;
  if (!accepted) return false;
  if (isLocalSave(type) || fromDirty) {
    // A local change keeps TO's master and counts its own versions on the
    // local volume.
    if (to != nullptr) {
      newRevision.currentNumber = t.revision.currentNumber + 1;
    } else {
      newRevision.masterVolume = 0;
      newRevision.masterNumber = 0;
      newRevision.currentNumber = 1;
    }
    newRevision.currentVolume = context.info->volumeId;
  } else if (type == ZrMergeInfo::kSyncUpload) {
    newRevision.currentVolume = f.revision.currentVolume;
    newRevision.currentNumber = f.revision.currentNumber;
  } else {
    // A downloaded version is mastered where it was current.
    newRevision = {f.revision.currentVolume, f.revision.currentNumber, f.revision.currentVolume,
                   f.revision.currentNumber};
  }
  return true;
}
