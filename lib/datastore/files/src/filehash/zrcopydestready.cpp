/*
 * Selects records with at least one version that names a source but has no local copy yet. The
 * test has no state, so clone simply makes a new one.
 */
#include "filehash/zrcopydestready.h"

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "record/zrrecord.h"

ZrCopyDestReady::~ZrCopyDestReady() = default;

std::unique_ptr<ZrTestOp> ZrCopyDestReady::clone() const { return std::make_unique<ZrCopyDestReady>(); }

bool ZrCopyDestReady::test(const ZrRecord& record) {
  return ZrFileGroup::anyVersionOf(
      record, [](const ZrFileInfo& info) { return !info.hasLocalCopy() && !info.getSourceDsId().isEmpty(); });
}
