#include "stoppoint/zrstoppointidmanager.h"

#include "stoppoint/zrstoppointcatalogue.h"
#include "stoppoint/zrstoppointid.h"

namespace {

std::vector<std::wstring> knownNames() {
  std::vector<std::wstring> names = ZrStopPointId::registeredNames();
  // Naming the catalogue links it into every program that uses stop points;
  // it registered itself before main.
  names.reserve(zrStopPointCatalogueSize());
  return names;
}

}  // namespace

ZrStopPointIdManager* ZrStopPointIdManager::instance() {
  // Created once under the compiler's guard for local statics; never freed.
  static ZrStopPointIdManager* const manager = new ZrStopPointIdManager();
  return manager;
}

ZrStopPointIdManager::ZrStopPointIdManager() : m_names(knownNames()), m_known(m_names.begin(), m_names.end()) {}
