#pragma once
// Reads an object through a session as the class a test expects it to be:
// null when it is not stored, cannot be read or is of another class.

#include <memory>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "session/zrdatastoresession.h"
#include "volume/zrvolume.h"

namespace zrtest {

template <typename T>
std::unique_ptr<T> storedObject(ZrDatastoreSession& session, const ZrDsId& path) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (session.getObject(object, path) != ZrVolume::OK) return nullptr;
  auto* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

}  // namespace zrtest
