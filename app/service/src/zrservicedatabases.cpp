#include "zrservicedatabases.h"

#include "bdb/zrbdbdatabase.h"
#include "config/zrconfigelement.h"
#include "dbmanager/zrdatabasemanager.h"
#include "log/zrlog.h"
#include "util/zrpath.h"

void ZrServiceDatabases::create(ZrConfigElement& element, std::unique_ptr<ZrDatabase>& out) {
  ZrDatabaseManager* manager = ZrDatabaseManager::instance();
  if (element.getAttribute(L"type", true) != kBerkeleyDbType) {
    manager->createDatabase(element, out);
    return;
  }
  const ZrPath path(element.getAttribute(L"path", true), L'/');
  const std::wstring name = element.getAttribute(L"name", false, ZrBdbDatabase::kDefaultName);
  const bool compress = element.getBoolAttribute(L"compress", false, false);
  auto database = std::make_unique<ZrBdbDatabase>(path, name, compress);
  manager->readOptions(element, *database);
  // The volume's queries may ask for members of a folder at any depth (a
  // client's first fetch of a folder shared with it does); the database
  // answers them only when told before it opens.
  database->enableRecursiveMembershipQueries();
  ZR_LOG(zrGetLogger(L"service.databases"), ZR_LOG_INFO, L"Creating BerkeleyDb database in " << path.getPath());
  out = std::move(database);
}
