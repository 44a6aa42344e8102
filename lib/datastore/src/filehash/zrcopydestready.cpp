/*
 * Tests whether a group record has a version without a local copy but with a source id set. The
 * record is loaded as an object and the walk stops at the first such version; a record that does
 * not load, or is no file group, answers false.
 */
#include "filehash/zrcopydestready.h"

#include <string>

#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"

ZrCopyDestReady::~ZrCopyDestReady() = default;

std::unique_ptr<ZrTestOp> ZrCopyDestReady::clone() const { return std::make_unique<ZrCopyDestReady>(); }

bool ZrCopyDestReady::test(const ZrRecord& record) {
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
    if (!info->hasLocalCopy() && !info->getSourceDsId().isEmpty()) return true;
  }
  return false;
}
