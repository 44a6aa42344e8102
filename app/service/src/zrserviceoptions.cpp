#include "zrserviceoptions.h"

#include "util/zrcommandline.h"

ZrServiceOptions ZrServiceOptions::parse(const std::vector<std::string>& args) {
  ZrServiceOptions options;
  auto fail = [&options](const std::string& error) {
    options.m_action = Action::kUsageError;
    options.m_error = error;
    return options;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.m_action = Action::kHelp;
      return options;
    }
    std::string value;
    bool missing = false;
    if (commandLineOptionValue(args, i, "--data", value, missing)) {
      if (missing || value.empty()) return fail("--data needs a folder");
      options.m_dataFolder = value;
    } else if (commandLineOptionValue(args, i, "--config", value, missing)) {
      if (missing || value.empty()) return fail("--config needs a file");
      options.m_configFile = value;
    } else if (commandLineOptionValue(args, i, "--port", value, missing)) {
      uint16_t port = 0;
      if (missing || !parsePortNumber(value, 0, port)) return fail("--port needs a number from 0 to 65535");
      options.m_port = port;
    } else {
      return fail("unknown argument: " + arg);
    }
  }
  return options;
}

std::string ZrServiceOptions::usage(const std::string& programName) {
  return "Usage: " + programName +
         " [--data DIR] [--config FILE] [--port N]\n"
         "\n"
         "A faithful test service for Nimbulark clients, not a production server: one\n"
         "process that opens a server-mode local volume at \"/\" (SQLite; Berkeley DB by\n"
         "configuration), creates the users its configuration lists with their quotas,\n"
         "and serves the wire protocol over TLS on 127.0.0.1 (logins, the volume relay,\n"
         "the name resolver, counter and volume bootstrap channels) until SIGTERM or\n"
         "SIGINT, when it closes its volume cleanly and exits 0.\n"
         "\n"
         "Options:\n"
         "  --data DIR     the data folder (default: $XDG_DATA_HOME/nimbulark-service,\n"
         "                 or ~/.local/share/nimbulark-service when XDG_DATA_HOME is\n"
         "                 not set)\n"
         "  --config FILE  the configuration file (default: DIR/nimbulark-service.conf)\n"
         "  --port N       the TLS port for this run, over the configuration's\n"
         "                 (0: any free port)\n"
         "  --help, -h     this text\n"
         "\n"
         "First start: when the configuration file does not exist, the service writes\n"
         "into the data folder a default configuration (mode 0600), a self-signed CA\n"
         "(ca.crt, which is what a client trusts; ca.key) and a server certificate for\n"
         "localhost and 127.0.0.1 (server.crt, server.key; keys mode 0600), and creates\n"
         "a test user whose password it prints once on standard output: only its salted\n"
         "digest is stored. Later starts reuse them.\n"
         "\n"
         "When it listens, the service prints one line on standard output:\n"
         "  nimbulark-service ready address=127.0.0.1 tls_port=N plain_port=M ca=FILE data=DIR\n"
         "It logs to DIR/logs/nimbulark-service.log and to standard error.\n"
         "\n"
         "Exit status: 0 after SIGTERM or SIGINT; 1 when it cannot start (a bad\n"
         "configuration, a port that is taken, a volume that does not open, another\n"
         "nimbulark-service using the data folder); 2 for a bad command line.\n";
}
