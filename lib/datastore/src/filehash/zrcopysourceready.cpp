/*
 * Tests whether a group record has a local file still to be copied out. The record is loaded as a
 * file group, and the first version with both a local copy and a destination not yet marked as
 * copied answers true; a record that does not load, or is no file group, answers false.
 */
#include "filehash/zrcopysourceready.h"

#include <string>

#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"

ZrCopySourceReady::~ZrCopySourceReady() = default;

std::unique_ptr<ZrTestOp> ZrCopySourceReady::clone() const { return std::make_unique<ZrCopySourceReady>(); }

bool ZrCopySourceReady::test(const ZrRecord& record) {
  std::unique_ptr<ZrObject> object;
  try {
    object = ZrObjectManager::instance().createFromRecord(record);
  } catch (const ZrException&) {
    return false;  // not a loadable group
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) return false;
  ZrFileGroup::FileInfoIterator versions(*group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* info = nullptr;
  while (versions.next(key, fromGlobal, info)) {
    if (!info->hasLocalCopy()) continue;
    for (const auto& [destination, copied] : info->getCopyDestinations()) {
      if (!copied) return true;
    }
  }
  return false;
}
