#pragma once
// ZrHeadlessOptions: the command line of nimbulark-headless, the client
// library without a user interface:
//   --data DIR           the client's data folder (required)
//   --host NAME          the service's host name (default localhost: the
//                        name the test service's certificate holds)
//   --port N             the service's TLS port (required)
//   --ca FILE            the CA certificate trusted alone (required)
//   --user NAME          the user's login name (required)
//   --password-file FILE the file whose first line is the password (required;
//                        never on the command line, where any process of the
//                        machine could read it)
//   --domain NAME        the login domain (default nimbulark.com)
//   --computer NAME      this computer's name (default: the host name)
//   --folder DIR[@ROOT]  a local folder kept in sync (repeated; at least
//                        one): a new root named after the folder, or, after
//                        "@", the existing root with that id
//   --help, -h           the usage text
// Options take their value as the next argument or after "=".
//
// Thread safety: parse runs once on the main thread; the result is a value.

#include <cstdint>
#include <string>
#include <vector>

class ZrHeadlessOptions {
 public:
  enum class Action {
    kRun,
    kHelp,
    kUsageError,
  };

  // One folder of the command line.
  struct Folder {
    std::string path;
    // Empty: a new root named after the folder.
    std::string rootId;
  };

  static constexpr char kDefaultHost[] = "localhost";
  static constexpr char kDefaultDomain[] = "nimbulark.com";
  // What separates a folder from the id of the root it joins.
  static constexpr char kRootSeparator = '@';

  // Parses the arguments after the program name; getError() says what was
  // wrong on a usage error.
  static ZrHeadlessOptions parse(const std::vector<std::string>& args);
  // One spelling of a folder's path, its trailing slashes dropped
  // ("/home/me/Sync/" is "/home/me/Sync"): the folder's kept root, its
  // root's name and its disk are found from it, whichever way the folder
  // was typed.
  static std::string folderKey(const std::string& path);
  static std::string usage(const std::string& programName);

  Action getAction() const { return m_action; }
  const std::string& getError() const { return m_error; }
  const std::string& getDataFolder() const { return m_dataFolder; }
  const std::string& getHost() const { return m_host; }
  uint16_t getPort() const { return m_port; }
  const std::string& getCaFile() const { return m_caFile; }
  const std::string& getUser() const { return m_user; }
  const std::string& getPasswordFile() const { return m_passwordFile; }
  const std::string& getDomain() const { return m_domain; }
  // Empty when not given.
  const std::string& getComputer() const { return m_computer; }
  const std::vector<Folder>& getFolders() const { return m_folders; }

 private:
  Action m_action = Action::kRun;
  std::string m_error;
  std::string m_dataFolder;
  std::string m_host = kDefaultHost;
  uint16_t m_port = 0;
  std::string m_caFile;
  std::string m_user;
  std::string m_passwordFile;
  std::string m_domain = kDefaultDomain;
  std::string m_computer;
  std::vector<Folder> m_folders;
};
