#pragma once
// ZrServiceDataFolder: the service's data folder and what its first start
// puts there. The folder is $XDG_DATA_HOME/nimbulark-service (an absolute
// XDG_DATA_HOME only, as the XDG rules say), else
// ~/.local/share/nimbulark-service, unless the command line names another.
// It holds, by default:
//   nimbulark-service.conf   the configuration (mode 0600: it holds the test
//                            user's password digest, which is enough to log
//                            in with)
//   ca.crt, ca.key           the self-signed CA; ca.crt is what clients trust
//   server.crt, server.key   the server's certificate for localhost
//   volume/                  the server volume's database
//   logs/                    nimbulark-service.log and its dated backups
//   search-index.sqlite      the search cluster stand-in's index, made anew
//                            at every start (with its -wal and -shm files)
//   nimbulark-service.lock   held (flock) by the one service using the folder
//   unknown-user-salt.key    the secret the salts of names that are no user
//                            are derived from (mode 0600), made at the first
//                            start that needs it
//   conflict-copies          the conflict copies the service made, and where
//                            their files lay then (ZrServiceConflictCopyNotes)
//
// The first start happens when the configuration file does not exist: the
// certificates are made, a password for the test user is drawn from the
// cryptographic random source, and the default configuration, holding only
// the password's salt and salted digest, is written last, so a start cut
// short is simply repeated. The password is handed back to be printed once;
// it is stored nowhere.
//
// One service at a time uses a data folder: lock() takes an exclusive flock
// on its lock file for the life of the object, so a second service on the
// same folder is refused before it opens the volume's database (two
// processes on one Berkeley DB environment would damage it).
//
// Thread safety: used by the main thread at start-up only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ZrServiceDataFolder {
 public:
  // The folder's name under the XDG data home.
  static constexpr char kFolderName[] = "nimbulark-service";
  static constexpr char kConfigFileName[] = "nimbulark-service.conf";
  static constexpr char kLogFolderName[] = "logs";
  // The local storage provider's file server: stored file contents.
  static constexpr char kFilesFolderName[] = "files";
  static constexpr char kLockFileName[] = "nimbulark-service.lock";
  // The ready line of the running service (its ports and CA file), for
  // clients started after it; there only while the service runs.
  static constexpr char kReadyFileName[] = "nimbulark-service.ready";
  static constexpr char kUnknownUserSaltKeyFileName[] = "unknown-user-salt.key";
  // The test user the first start creates.
  static constexpr char kTestUserName[] = "test@nimbulark.test";
  static constexpr char kTestUserDisplayName[] = "Test User";
  // Its file quota: 10 GiB.
  static constexpr long long kTestUserFileQuota = 10LL * 1024 * 1024 * 1024;
  // The id of the server volume at "/", which the test user lives on.
  static constexpr int kVolumeId = 1;
  // The TLS port of the default configuration, and the plain port the
  // connection manager opens beside it (0: any free port).
  static constexpr int kDefaultTlsPort = 24443;
  static constexpr int kDefaultPlainPort = 0;
  // Characters of a generated password: letters and digits without the
  // ones that are easily mistaken for each other (0/O, 1/l/I).
  static constexpr char kPasswordAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  static constexpr size_t kPasswordLength = 20;
  // The log file of the default configuration rotates at 10 MiB and keeps
  // five dated backups.
  static constexpr long kLogMaxBytes = 10L * 1024 * 1024;
  static constexpr int kLogBackups = 5;

  // What a first start hands back to be printed once.
  struct FirstStart {
    std::string userName;
    std::string password;
    // Its stored form, as the configuration holds it.
    std::vector<uint8_t> salt;
    std::vector<uint8_t> digest;
  };

  // The default data folder (see the file comment); empty when neither
  // XDG_DATA_HOME nor the home folder is known.
  static std::string defaultPath();

  explicit ZrServiceDataFolder(std::string path) : m_path(std::move(path)) {}
  // Removes the ready file it wrote, then releases the lock.
  ~ZrServiceDataFolder();
  ZrServiceDataFolder(const ZrServiceDataFolder&) = delete;
  ZrServiceDataFolder& operator=(const ZrServiceDataFolder&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  std::string defaultConfigFile() const { return file(kConfigFileName); }

  // Makes the folder (and its missing parents), its log and files folders,
  // owner only (0700), and takes the group and other permissions off an
  // existing folder and everything in it (ZrPrivateFiles::secureTree).
  // Throws std::runtime_error when it cannot.
  void prepare() const;

  // Takes the folder's lock (see the file comment); false when another
  // process holds it. Throws std::runtime_error when the lock file cannot be
  // opened.
  bool lock();

  // Writes the ready file (owner only, replaced whole by a rename); false
  // when it cannot.
  bool writeReadyFile(const std::string& line);

  // Whether the configuration file is still to be written.
  static bool needsFirstStart(const std::string& configFile);

  // Makes the certificates, the test user's password and the default
  // configuration at configFile (see the file comment). Throws
  // std::runtime_error naming what failed.
  FirstStart firstStart(const std::string& configFile) const;

  // The secret of the unknown users' salts (ZrUnknownUserSalt): the
  // content of kUnknownUserSaltKeyFileName, or, when there is none or it
  // does not hold ZrUnknownUserSalt::kSecretBytes bytes, a new one from the
  // cryptographic random source written there (0600) first. Throws
  // std::runtime_error when it cannot be read or written.
  std::vector<uint8_t> unknownUserSaltSecret() const;

  // A new password of kPasswordLength characters of kPasswordAlphabet from
  // the cryptographic random source.
  static std::string generatePassword();

  // The default configuration with the test user's stored password (salt
  // and digest in hexadecimal).
  static std::string defaultConfiguration(const std::string& saltHex, const std::string& digestHex);

 private:
  std::string m_path;
  bool m_readyWritten = false;
  // The lock file, open while the lock is held; -1 before.
  int m_lockFd = -1;
};
