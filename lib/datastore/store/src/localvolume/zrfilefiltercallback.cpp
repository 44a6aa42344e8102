#include "localvolume/zrfilefiltercallback.h"

#include "filegroup/zrversionpruning.h"
#include "record/zrrecord.h"

ZrFileFilterCallback::ZrFileFilterCallback(ZrFileGroup::PrunedVersionsField prunedVersions)
    : m_prunedVersions(prunedVersions) {}

bool ZrFileFilterCallback::operator()(ZrRecord& incoming, const ZrRecord* stored, const ZrAuthToken& /*token*/) {
  if (!stored) return false;
  const ZrRecord pruned = ZrFileGroup::readPrunedVersions(*stored, m_prunedVersions.name);
  return filterPrunedVersions(*stored, incoming, pruned);
}
