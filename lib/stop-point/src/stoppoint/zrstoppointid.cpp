#include "stoppoint/zrstoppointid.h"

#include "platform/zrmutex.h"

namespace {

// The process-wide list, created by the first identifier and never freed:
// identifiers of other translation units may register before or after the
// statics of this one are initialised.
struct Registry {
  ZrMutex lock;
  std::vector<const ZrStopPointId*> ids ZR_GUARDED_BY(lock);
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

}  // namespace

ZrStopPointId::ZrStopPointId(const wchar_t* name) : m_name(name) {
  Registry& r = registry();
  ZrMutexLock guard(r.lock);
  r.ids.push_back(this);
}

std::vector<std::wstring> ZrStopPointId::registeredNames() {
  Registry& r = registry();
  ZrMutexLock guard(r.lock);
  std::vector<std::wstring> names;
  names.reserve(r.ids.size());
  for (const ZrStopPointId* id : r.ids) names.push_back(id->name());
  return names;
}
