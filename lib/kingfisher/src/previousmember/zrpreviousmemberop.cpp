/*
 * Answers whether the collection in m_previousMemberId is the one a record was removed from last.
 * test() walks the entries of the record's membership map, passes over those without a removal
 * change id and remembers the path of the entry with the highest one. exchange() carries the
 * collection's path after the base fields, and clone() copies the whole operation through the copy
 * constructor.
 */
#include "previousmember/zrpreviousmemberop.h"

#include <cstdint>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "util/zrpath.h"

namespace {
namespace previousmember {

// The fields of the tested record and of a membership entry.
constexpr char kPathField[] = "p";
constexpr char kVectorPathField[] = "vp";
constexpr char kRemovalChangeIdField[] = "rmch";

ZrLogger* previousMemberLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.testop.previousmemberop");
  return logger;
}

}  // namespace previousmember
}  // namespace

ZrPreviousMemberOp::ZrPreviousMemberOp() = default;

ZrPreviousMemberOp::ZrPreviousMemberOp(const ZrDsId& collection, const std::wstring& vectorName)
    : ZrMemberOp(collection, vectorName, true), m_previousMemberId(collection) {}

ZrPreviousMemberOp::ZrPreviousMemberOp(const ZrPreviousMemberOp& other) = default;

ZrPreviousMemberOp::~ZrPreviousMemberOp() = default;

void ZrPreviousMemberOp::exchange(ZrRecordExchange& ex) {
  ZrMapOp::exchange(ex);
  exchangePathField(ex, kPreviousMemberIdField, m_previousMemberId);
}

std::unique_ptr<ZrTestOp> ZrPreviousMemberOp::clone() const { return std::make_unique<ZrPreviousMemberOp>(*this); }

bool ZrPreviousMemberOp::test(const ZrRecord& record) {
  ZrLogger* const log = previousmember::previousMemberLog();
  ZR_LOG(log, ZR_LOG_DEBUG3, L"Testing " << &record);
  ZrPath path;
  ZrRecordAccess::getPath(record, previousmember::kPathField, path);  // none: stays empty

  ZrRecord memberships(ZrRecord::kUnbound);
  // A record whose membership map cannot be read counts as no match.
  if (!readNestedRecord(record, kMembershipMapField, memberships)) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Fetching membership vector for " << path << L" failed");
    return false;
  }
  const ZrPath& wanted = m_previousMemberId;
  bool found = false;
  ZrPath latestPath;
  int64_t latestChangeId = 0;
  const uint32_t count = memberships.usedFieldCount();
  for (uint32_t i = 0; i < count; ++i) {
    ZrRecord entry(ZrRecord::kUnbound);
    if (!memberships.fieldAt(i).getRecord(entry)) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Subrecord fetch failed for object " << path);
      continue;
    }
    ZrPath vectorPath;
    if (ZrRecordAccess::getPath(entry, previousmember::kVectorPathField, vectorPath) != ZrRecordAccess::kFound) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Could not fetch path for " << path);
      continue;
    }
    int64_t changeId = 0;
    const int status = ZrRecordAccess::getInt64(entry, previousmember::kRemovalChangeIdField, changeId);
    // An entry without the field carries no removal, so it cannot be the previous member; it is
    // passed over without an error in the log.
    if (status == ZrRecordAccess::kMissing) continue;
    if (status != ZrRecordAccess::kFound) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Could not fetch path for " << path);
      continue;
    }
    // A change id of 0 on the wanted path settles the answer at once, whatever ids other entries
    // hold.
    if (changeId == 0 && vectorPath.getPath() == wanted.getPath()) return true;
    // found lets the first entry in whatever its id; after that only a strictly higher id replaces
    // it, so the earlier of two equal ids stays. With ids 5, 9 and 7 for A, B and C, the result is
    // true only when B is wanted.
    if (!found || changeId > latestChangeId) {
      found = true;
      latestPath = vectorPath;
      latestChangeId = changeId;
    }
  }
  return found && latestPath.getPath() == wanted.getPath();
}
