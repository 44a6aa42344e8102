/*
 * Tests whether a record's membership map has an entry for a given vector. The constructor builds
 * the entry test from the equality and AND operators and leaves the search to ZrMapOp, which
 * passes on the first entry that fits.
 */
#include "query/zrmemberop.h"

#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* testOpLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.testop");
  return log;
}

// Fields of a membership entry.
constexpr const char* kVectorNameField = "vn";
constexpr const char* kVectorPathField = "vp";
constexpr const char* kRemovedField = "rm";

// The entry test that names the vector; null when neither is given.
std::unique_ptr<ZrTestOp> makeVectorTest(const ZrDsId& vectorPath, const std::wstring& vectorName) {
  std::unique_ptr<ZrTestOp> byName;
  std::unique_ptr<ZrTestOp> byPath;
  if (!vectorName.empty()) byName = std::make_unique<ZrEqualOp>(kVectorNameField, ZrValue(vectorName), false);
  if (!vectorPath.isEmpty()) {
    byPath = std::make_unique<ZrEqualOp>(kVectorPathField, ZrValue(static_cast<const ZrPath&>(vectorPath)), false);
  }
  // With both given, one and the same entry must match the name and the path.
  if (byName && byPath) return std::make_unique<ZrAndOp>(std::move(byName), std::move(byPath));
  if (byName) return byName;
  if (byPath) return byPath;
  ZR_LOG_LOC(testOpLog(), ZR_LOG_ERROR, L"Invalid ZrMemberOp: no vector path and name specified.");
  return nullptr;
}

}  // namespace

ZrMemberOp::ZrMemberOp(const ZrDsId& vectorPath, const std::wstring& vectorName, bool includeRemoved)
    : ZrMapOp(kMembershipMapField, nullptr) {
  std::unique_ptr<ZrTestOp> entryOp = makeVectorTest(vectorPath, vectorName);
  // The removal check wraps the vector test, so both are asked of the same entry: a removed
  // membership in the right vector can't be made good by a live one in another.
  if (!includeRemoved) {
    // An entry without "rm" counts as not removed.
    entryOp =
        std::make_unique<ZrAndOp>(std::move(entryOp), std::make_unique<ZrEqualOp>(kRemovedField, ZrValue(false), true));
  }
  setEntryOp(std::move(entryOp));
}

ZrMemberOp::~ZrMemberOp() = default;

std::unique_ptr<ZrTestOp> ZrMemberOp::clone() const { return std::make_unique<ZrMemberOp>(*this); }
