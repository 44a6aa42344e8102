/*
 * Filters an incoming record against the versions the stored record lists as pruned; with no
 * stored record there is nothing to compare, so it reports false.
 */
#include "localvolume/zrfilefiltercallback.h"

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrversionpruning.h"
#include "record/zrrecord.h"

ZrFileFilterCallback::ZrFileFilterCallback(ZrPrunedVersionsList prunedList) : m_prunedList(prunedList) {}

bool ZrFileFilterCallback::filterIncoming(ZrRecord& incoming, const ZrRecord* stored) {
  if (!stored) return false;
  const ZrRecord pruned = ZrFileGroup::readPrunedVersions(*stored, m_prunedList.name);
  return filterPrunedVersions(*stored, incoming, pruned);
}
