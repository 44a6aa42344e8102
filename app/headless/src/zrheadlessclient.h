#pragma once
// ZrHeadlessClient: one computer of a user, run through the client
// library's public interfaces as the desktop program runs it, without a
// user interface: a client made by the factory with a manual notification
// policy (its results are taken on the main thread by poll), a manual
// authentication handler answered with the user's credentials (no more
// once the service has refused them), and the sync-engine module. Once the
// session exists, this computer's workspace is saved and each folder given
// is mapped as a root of the user's store on it (what the desktop's
// workspace and root-folder managers do), and the engine is started
// through the module.
//
// start returns once every folder is mapped and known to the engine, or
// as soon as SIGTERM or SIGINT is pending while it waits (stopAsked: the
// signal is left for the main thread); stop deletes the client (no
// callback comes after it). What a run must remember (the workspace and
// root ids) is in the data folder's state, written before the records are
// saved, so a run killed at any point starts again from the same ids.
//
// Thread safety: made, started, polled, stopped and destroyed on the main
// thread; the client's listeners are called there too.

#include <chrono>
#include <functional>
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
  // The least time between two status lines.
  static constexpr std::chrono::seconds kStatusLineGap{1};
  // How long a first status line that says disconnected waits for the
  // connection to come (see poll).
  static constexpr std::chrono::seconds kFirstLineHold{3};
  // The data folder's sub-folder the client library keeps its replica,
  // engine database and file cache in.
  static constexpr char kClientFolderName[] = "client";

  ZrHeadlessClient(const ZrHeadlessOptions& options, ZrHeadlessDataFolder& dataFolder);
  // stop.
  ~ZrHeadlessClient();
  ZrHeadlessClient(const ZrHeadlessClient&) = delete;
  ZrHeadlessClient& operator=(const ZrHeadlessClient&) = delete;

  // False with error set when the client did not start (then stop undoes
  // what was started).
  bool start(const std::string& password, std::string& error);
  // Whether start ended early because a stop signal came.
  bool stopAsked() const { return m_stopAsked; }
  // Takes the client's results on this thread and prints a status line
  // when the status changed (not more than one each kStatusLineGap).
  void poll();
  void stop();

  // Known once start succeeded.
  int32_t userId() const { return m_userId; }
  const std::string& workspaceId() const { return m_workspaceId; }
  // In the order of the folders given.
  const std::vector<std::string>& rootIds() const { return m_rootIds; }

 private:
  struct Parts;
  class Journal;

  bool signIn(std::string& error);
  bool saveWorkspace(std::string& error);
  bool mapFolder(const ZrHeadlessOptions::Folder& folder, std::string& error);
  bool waitForStart(const std::function<bool()>& done);

  const ZrHeadlessOptions m_options;
  ZrHeadlessDataFolder& m_dataFolder;
  std::unique_ptr<Parts> m_parts;
  int32_t m_userId = -1;
  std::string m_workspaceId;
  std::vector<std::string> m_rootIds;
  bool m_stopAsked = false;
};
