#pragma once
// ZrDatabaseManager: the process-wide owner of three things around the
// database interface:
// - the factory that turns a database configuration element ("type",
//   "path", "name" and the options) into a closed database of that kind;
// - the default options every direct creator of a database starts from
//   (setDefaultOptions);
// - the registry of open databases (ZrDatabase::open and close report here)
//   and the checkpoint thread that checkpoints them every 15 seconds.
//
// The thread starts at most once: when the first Berkeley DB database
// registers, or when a configuration file's configuration is delivered,
// whichever comes first. It runs until the manager is destroyed, which the
// singleton's clean-up does at process exit.
//
// A "Sqlite" database made by the factory keeps the records of the built-in
// datastore types (the record schemas of the local volume's database).
//
// Thread safety: any thread may call. One mutex guards the
// registry and the thread (createDatabase reads its element outside it),
// and checkpointAll holds it while it
// checkpoints, so no database opens or closes during a pass. A back end
// must therefore not hold a lock that its checkpoint takes while it calls
// ZrDatabase::open or close, and a checkpoint must not itself open or close
// a database (the mutex is not recursive).

#include <cstdint>
#include <memory>
#include <vector>

#include "config/zrconfiglistener.h"
#include "db/zrdatabaseregistry.h"
#include "platform/zrmutex.h"

class ZrConfigElement;
class ZrDatabase;
class ZrDatabaseCheckpointer;
class ZrLogger;
class ZrXmlSchemaData;

class ZrDatabaseManager : public ZrConfigListener, public ZrDatabaseRegistry {
 public:
  static constexpr const wchar_t* kComponentName = L"ZrDatabaseManager";

  // The process's manager: created on first use, registered for
  // configuration, installed as the database registry and destroyed at
  // process exit.
  static ZrDatabaseManager* instance();

  // A manager of its own, registered for configuration when asked. It
  // receives registrations only once installed (ZrDatabaseRegistry::install);
  // the destructor uninstalls it and stops its checkpoint thread.
  explicit ZrDatabaseManager(bool registerWithConfig);
  ~ZrDatabaseManager() override;

  // Builds the closed database the element describes and stores it in out
  // (what out held is deleted). Throws ZrConfigElementException for a
  // missing or bad attribute, an unsupported or unknown "type" and a bad
  // "mode"; out already holds the new database when only the mode is bad.
  void createDatabase(ZrConfigElement& element, std::unique_ptr<ZrDatabase>& out);

  // Reads the options of a database element (verify, recover, ... mode)
  // into database, as createDatabase does for the databases it makes; for
  // a program that makes a kind of database itself from such an element.
  // Throws ZrConfigElementException for a bad value.
  void readOptions(ZrConfigElement& element, ZrDatabase& database);

  // Writes the default options into database (validateRecords is left as
  // it is). Callers set their own values afterwards.
  static void setDefaultOptions(ZrDatabase* database);

  // Appends database to the registry (twice when registered twice); a
  // Berkeley DB database first starts the checkpoint thread.
  void registerDatabase(ZrDatabase* database) override;
  // Drops the first entry of database, if any.
  void unregisterDatabase(ZrDatabase* database) override;
  // Drops every entry of database.
  void forgetDatabase(ZrDatabase* database) override;

  // Checkpoints every registered database that is open, in registration
  // order; statuses are ignored, an exception of a back end leaves.
  void checkpointAll();
  // The same pass, under the name the sync engine knows it by.
  void checkpointDatabases() { checkpointAll(); }
  // Has every registered database that is open hand back the memory its
  // caches keep for no running operation (ZrDatabase::releaseMemory), as a
  // pass like checkpointAll's; for a client gone idle. The bytes freed.
  int64_t releaseMemory();

  // A configuration file has been loaded: starts the checkpoint thread.
  void configure(ZrConfigElement* root) override;
  // A re-configuration changes nothing (the ZrConfigListener default).

  // The registered databases, in registration order.
  std::vector<ZrDatabase*> registeredDatabases();
  bool isCheckpointerRunning();

 private:
  // Starts the thread when it is not running; throws ZrSysException when it
  // cannot be spawned. Called with m_mutex held.
  void startCheckpointer() ZR_REQUIRES(m_mutex);
  // The record schemas of a "Sqlite" database of the factory, parsed once.
  // Called with m_mutex held.
  const ZrXmlSchemaData& factorySchemas() ZR_REQUIRES(m_mutex);

  ZrLogger* m_log;
  ZrMutex m_mutex;
  std::vector<ZrDatabase*> m_databases ZR_GUARDED_BY(m_mutex);
  std::unique_ptr<ZrDatabaseCheckpointer> m_checkpointer ZR_GUARDED_BY(m_mutex);
  std::unique_ptr<ZrXmlSchemaData> m_factorySchemas ZR_GUARDED_BY(m_mutex);
};
