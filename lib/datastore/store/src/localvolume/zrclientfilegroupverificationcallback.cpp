#include "localvolume/zrclientfilegroupverificationcallback.h"

#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroupvalidation.h"
#include "record/zrrecord.h"

bool ZrClientFileGroupVerificationCallback::operator()(ZrRecord& record, ZrLocalVolume& /*volume*/,
                                                       const ZrAuthToken& /*token*/, ZrTaskGroup* /*group*/,
                                                       bool /*isNew*/) {
  if (validateClientFileGroup(record)) return false;
  bool found = false;
  const std::wstring id = ZrDatastoreObject::readDsIdIfPresent(record, found).getPath();
  throw ZrDatastoreException(L"Validation failed for file group @ " + id);
}
