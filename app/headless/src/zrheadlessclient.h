#pragma once
// ZrHeadlessClient: one computer of a user, assembled from the client
// library as a desktop client's start-up would, without a user interface:
// its own connection manager (trusting the given CA alone) on a reactor
// thread of its own; a remote volume over relay channels to the service; the
// client volume (the replica, SQLite in the data folder) mounted at "/" in
// the process's volume manager, with its saved login and its id from the
// service's bootstrap channel; the file cache over the data folder's files;
// a sync manager that replicates the user's bucket between the replica and
// the service and moves file contents over file channels of its own; and
// the sync engine (ZrFsManager, fully wired) over each folder given, each
// mapped as a root of the user's store on this computer's workspace.
//
// start brings the pieces up in that order and returns once every folder is
// mapped and watched; stop takes them down in reverse (the engine first, so
// no thread of it runs when the replica closes). What a run must remember
// (the workspace and root ids) is in the data folder's state, written before
// the records are saved, so a run killed at any point starts again from the
// same ids; the databases recover on their own.
//
// Thread safety: made, started, stopped and destroyed on the main thread;
// the pieces run on their own pools.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zrheadlessoptions.h"

class ZrHeadlessDataFolder;

class ZrHeadlessClient {
 public:
  // How long the start waits for the service's login, the replica's first
  // sync of a root that another computer made, and the engine.
  static constexpr std::chrono::seconds kStartLimit{120};
  // The cache the engine's downloads of mapped files go to, and its limit.
  static constexpr wchar_t kMappedFileCache[] = L"mapped_file";
  static constexpr int64_t kMappedFileCacheLimit = int64_t{4} << 30;

  ZrHeadlessClient(const ZrHeadlessOptions& options, ZrHeadlessDataFolder& dataFolder);
  // stop.
  ~ZrHeadlessClient();
  ZrHeadlessClient(const ZrHeadlessClient&) = delete;
  ZrHeadlessClient& operator=(const ZrHeadlessClient&) = delete;

  // False with error set when the client did not start (then stop undoes
  // what was started).
  bool start(const std::string& password, std::string& error);
  void stop();

  // Known once start succeeded.
  int32_t userId() const { return m_userId; }
  const std::string& workspaceId() const { return m_workspaceId; }
  // In the order of the folders given.
  const std::vector<std::string>& rootIds() const { return m_rootIds; }

 private:
  struct Parts;
  class Logins;
  class Reactor;
  class DiskProbe;
  class StartHost;
  class ServerCounter;

  bool connect(const std::string& password, std::string& error);
  bool openReplica(std::string& error);
  void startSync();
  bool saveWorkspace(std::string& error);
  bool startEngine(std::string& error);
  bool mapFolder(const ZrHeadlessOptions::Folder& folder, std::string& error);

  const ZrHeadlessOptions m_options;
  ZrHeadlessDataFolder& m_dataFolder;
  std::unique_ptr<Parts> m_parts;
  int32_t m_userId = -1;
  std::string m_workspaceId;
  std::vector<std::string> m_rootIds;
};
