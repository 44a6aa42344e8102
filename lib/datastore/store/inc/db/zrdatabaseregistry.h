#pragma once
// ZrDatabaseRegistry: where open databases announce themselves. The base
// ZrDatabase tells the installed registry when it opens (registerDatabase),
// when it closes (unregisterDatabase) and when it is destroyed
// (forgetDatabase, which drops every entry of it, so that a database opened
// twice and closed once leaves no stale pointer behind). The database
// manager installs itself here, which lets the database layer report to it
// without knowing it. With no registry installed the announcements go
// nowhere.
//
// Thread safety: any thread may announce or install. An announcement runs
// under a shared lock and install/uninstall under the exclusive one, so
// once uninstall has returned no call reaches the registry any more. A
// registry must not install or uninstall from inside one of its own calls.

class ZrDatabase;

class ZrDatabaseRegistry {
 public:
  ZrDatabaseRegistry(const ZrDatabaseRegistry&) = delete;
  ZrDatabaseRegistry& operator=(const ZrDatabaseRegistry&) = delete;
  virtual ~ZrDatabaseRegistry() = default;

  // A database has opened.
  virtual void registerDatabase(ZrDatabase* database) = 0;
  // A database has closed: drops its first entry.
  virtual void unregisterDatabase(ZrDatabase* database) = 0;
  // A database is being destroyed: drops all its entries.
  virtual void forgetDatabase(ZrDatabase* database) = 0;

  // Makes registry the process's registry (replacing any other); not owned.
  static void install(ZrDatabaseRegistry* registry);
  // Removes registry when it is the installed one; otherwise nothing.
  static void uninstall(ZrDatabaseRegistry* registry);
  // The installed registry, or null.
  static ZrDatabaseRegistry* installed();

  // Called by ZrDatabase; forward to the installed registry, if any.
  static void announceOpened(ZrDatabase* database);
  static void announceClosed(ZrDatabase* database);
  static void announceDestroyed(ZrDatabase* database);

 protected:
  ZrDatabaseRegistry() = default;
};
