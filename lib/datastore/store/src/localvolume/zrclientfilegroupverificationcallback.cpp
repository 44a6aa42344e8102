#include "localvolume/zrclientfilegroupverificationcallback.h"

#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroupvalidation.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"

bool ZrClientFileGroupVerificationCallback::afterResolution(ZrRecord& record, ZrLocalVolume& /*volume*/,
                                                            const ZrAuthToken& /*token*/, ZrTaskGroup* /*group*/,
                                                            bool /*isNew*/) {
  if (validateClientFileGroup(record)) return false;
  bool found = false;
  const std::wstring id = ZrDatastoreObject::readDsIdIfPresent(record, found).getPath();
  // The throw line carries this file and line; the save passes the
  // exception on to its caller.
  ZR_THROW(zrGetLogger(L"datastore.file.group"), ZrDatastoreException(L"Validation failed for file group @ " + id));
}
