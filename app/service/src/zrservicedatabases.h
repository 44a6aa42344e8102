#pragma once
// ZrServiceDatabases: the database factory the service installs in the
// volume manager. The client's database manager makes "Sqlite" and "MemDb"
// databases and refuses "BerkeleyDb"; the service makes Berkeley DB
// databases itself (the environment folder from "path", the file from
// "name", default default_db.bdb; "compress" true or false, default false),
// with the options read as the manager reads them and recursive membership
// queries enabled, and hands every other type to the manager.
//
// Thread safety: no state; called on the configuration thread.

#include <memory>

class ZrConfigElement;
class ZrDatabase;

class ZrServiceDatabases {
 public:
  static constexpr wchar_t kBerkeleyDbType[] = L"BerkeleyDb";

  // Builds the closed database the element describes into out. Throws
  // ZrConfigElementException for a bad element.
  static void create(ZrConfigElement& element, std::unique_ptr<ZrDatabase>& out);
};
