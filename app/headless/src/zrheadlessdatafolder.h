#pragma once
// ZrHeadlessDataFolder: the data folder of one nimbulark-headless client and
// what it keeps there between runs:
//   client/                   the client library's own data folder (the
//                             replica, the sync engine's database, the file
//                             cache), which the library makes
//   logs/                     nimbulark-headless.log and its dated backups
//   nimbulark-headless.lock   held (flock) by the one client using the folder
//   nimbulark-headless.state  this computer's workspace id and the root id of
//                             each folder, written before their records are
//                             saved, so that a run killed in between saves
//                             the same ids again instead of new ones
// The folder and what is made in it are the user's alone (0700 / 0600).
//
// The state file is text, one "key value" line each ("workspace /zr/...",
// "root /zr/... /local/folder"); it is replaced whole through a synced
// temporary file and a rename, so a kill leaves the old file or the new one.
//
// Thread safety: used by the main thread at start-up only.

#include <map>
#include <string>

class ZrHeadlessDataFolder {
 public:
  static constexpr char kLogFolderName[] = "logs";
  static constexpr char kLogFileName[] = "nimbulark-headless.log";
  static constexpr char kLockFileName[] = "nimbulark-headless.lock";
  static constexpr char kStateFileName[] = "nimbulark-headless.state";
  static constexpr char kWorkspaceKey[] = "workspace";
  static constexpr char kRootKey[] = "root";

  explicit ZrHeadlessDataFolder(std::string path);
  // Gives the lock back.
  ~ZrHeadlessDataFolder();
  ZrHeadlessDataFolder(const ZrHeadlessDataFolder&) = delete;
  ZrHeadlessDataFolder& operator=(const ZrHeadlessDataFolder&) = delete;

  // Makes the folder and its sub-folders (0700); false with error set when
  // one cannot be made.
  bool prepare(std::string& error);
  // Takes the folder's lock; false when another process holds it.
  bool lock();

  const std::string& path() const { return m_path; }
  std::string sub(const char* name) const { return m_path + "/" + name; }

  // The state read from the file (empty when there is none yet).
  void readState();
  const std::string& workspaceId() const { return m_workspaceId; }
  // The root id kept for a local folder, or "".
  std::string rootIdOf(const std::string& folder) const;
  // Each sets the value and writes the whole state; false with error set
  // when it could not be written.
  bool setWorkspaceId(const std::string& id, std::string& error);
  bool setRootId(const std::string& folder, const std::string& id, std::string& error);

 private:
  bool writeState(std::string& error);

  const std::string m_path;
  int m_lockFd = -1;
  std::string m_workspaceId;
  // By local folder.
  std::map<std::string, std::string> m_roots;
};
