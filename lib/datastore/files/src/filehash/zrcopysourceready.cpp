/*
 * Selects records with a version that is held locally and still has a destination it was not
 * copied to. A version without destinations never matches, however complete its local copy is.
 */
#include "filehash/zrcopysourceready.h"

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "record/zrrecord.h"

ZrCopySourceReady::~ZrCopySourceReady() = default;

std::unique_ptr<ZrTestOp> ZrCopySourceReady::clone() const { return std::make_unique<ZrCopySourceReady>(); }

bool ZrCopySourceReady::test(const ZrRecord& record) {
  return ZrFileGroup::anyVersionOf(record, [](const ZrFileInfo& info) {
    if (!info.hasLocalCopy()) return false;
    for (const auto& [destination, copied] : info.getCopyDestinations()) {
      if (!copied) return true;
    }
    return false;
  });
}
