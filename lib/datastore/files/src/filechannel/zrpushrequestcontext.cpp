/*
 * Holds the state of one push while its lookups run: the request and message ID from the start,
 * the group once it is found. Path and key are read from the request, which must therefore stay in
 * place.
 */
#include "filechannel/zrpushrequestcontext.h"

#include <utility>

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilemsg.h"
#include "storageprovider/zrstoragepreferences.h"

ZrPushRequestContext::ZrPushRequestContext(std::unique_ptr<ZrFileMsg> pushed, int32_t id)
    : request(std::move(pushed)), messageId(id) {}

ZrPushRequestContext::~ZrPushRequestContext() = default;

const ZrDsId& ZrPushRequestContext::groupPath() const { return request->getGroupPath(); }

const std::wstring& ZrPushRequestContext::key() const { return request->getGroupKey(); }

ZrFileInfo* ZrPushRequestContext::version() const {
  // An empty key would name the group's first version.
  if (!group || key().empty()) return nullptr;
  return group->getFileInfoByKey(key().c_str());
}
