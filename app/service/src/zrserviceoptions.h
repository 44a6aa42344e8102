#pragma once
// ZrServiceOptions: the command line of nimbulark-service. Every option is
// optional; without any the service runs from its default data folder:
//   --data DIR     the data folder (default: $XDG_DATA_HOME/nimbulark-service,
//                  or ~/.local/share/nimbulark-service)
//   --config FILE  the configuration file (default: DIR/nimbulark-service.conf)
//   --port N       the TLS port for this run, over the configuration's
//                  (0: any free port)
//   --help, -h     the usage text
// Options take their value as the next argument or after "=" (--port=0).
//
// Thread safety: parse runs once on the main thread; the result is a value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ZrServiceOptions {
 public:
  // What the command line asks for.
  enum class Action {
    kRun,
    kHelp,
    kUsageError,
  };

  // Parses the arguments after the program name. On a usage error,
  // getError() says what was wrong.
  static ZrServiceOptions parse(const std::vector<std::string>& args);

  // The usage text for --help, naming the program as given.
  static std::string usage(const std::string& programName);

  Action getAction() const { return m_action; }
  const std::string& getError() const { return m_error; }
  // Empty when not given.
  const std::string& getDataFolder() const { return m_dataFolder; }
  const std::string& getConfigFile() const { return m_configFile; }
  const std::optional<uint16_t>& getPort() const { return m_port; }

 private:
  Action m_action = Action::kRun;
  std::string m_error;
  std::string m_dataFolder;
  std::string m_configFile;
  std::optional<uint16_t> m_port;
};
