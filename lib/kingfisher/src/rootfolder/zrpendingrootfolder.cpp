/*
 * Exchanges the path, folder tag and exclude set of a pending root folder after the base object's
 * fields; the two strings go with kKeepFlags, the set without it.
 */
#include "rootfolder/zrpendingrootfolder.h"

#include "field/zrcloudfieldexchange.h"
#include "object/zrrecordaccess.h"

ZrPendingRootFolder::ZrPendingRootFolder() { setAccessFlags(kPendingAccessFlags); }

ZrPendingRootFolder::~ZrPendingRootFolder() = default;

void ZrPendingRootFolder::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "path", m_path, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "folder_tag", m_folderTag, ZrRecordAccess::kKeepFlags);
  ZrCloudFieldExchange::exchangeTextSet(ex, "exclude_set", m_excludeSet);
}
