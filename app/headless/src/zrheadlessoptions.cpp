/*
 * Turns the argument list into a ZrHeadlessOptions value and supplies the help text. parse walks
 * the arguments from left to right: it tries the options with text values through one table, then
 * --port and --folder, and stops at the first error or request for help. Required options are
 * checked only after that walk. Callers must look at getAction first, because a result for help or
 * a usage error holds just the values read up to that point.
 */
#include "zrheadlessoptions.h"

#include "util/zrcommandline.h"

namespace {

// "DIR" or "DIR@/zr/..."; the id part must name a record ("/zr/").
bool parseFolder(const std::string& text, ZrHeadlessOptions::Folder& out) {
  // The last separator is taken, so a folder name may itself hold '@': "/home/me/a@b@/zr/7" gives
  // the path "/home/me/a@b" and the root id "/zr/7", while "/home/me/a@b" stays a whole path.
  const size_t at = text.rfind(ZrHeadlessOptions::kRootSeparator);
  // The npos test must come first: at + 1 would wrap to 0, and a plain folder such as "/zr/photos"
  // would pass for an id. With '@' as the last character, at + 1 equals the size, which compare
  // accepts as an empty piece.
  if (at != std::string::npos && text.compare(at + 1, 4, "/zr/") == 0) {
    out.path = text.substr(0, at);
    out.rootId = text.substr(at + 1);
  } else {
    out.path = text;
  }
  out.path = ZrHeadlessOptions::folderKey(out.path);
  // The empty test guards front; "@/zr/7" leads here with nothing before the separator.
  return !out.path.empty() && out.path.front() == '/';
}

}  // namespace

// The size test keeps the root folder as "/" ("///" becomes "/") and leaves an empty path empty.
std::string ZrHeadlessOptions::folderKey(const std::string& path) {
  std::string key = path;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

ZrHeadlessOptions ZrHeadlessOptions::parse(const std::vector<std::string>& args) {
  ZrHeadlessOptions options;
  auto fail = [&options](const std::string& error) {
    options.m_action = Action::kUsageError;
    options.m_error = error;
    return options;
  };
  struct Text {
    const char* name;
    std::string* out;
    const char* what;
  };
  // The pointers lead into the local options, so a match writes straight to its member, and a
  // repeated option overwrites the earlier value.
  const Text texts[] = {
      {"--data", &options.m_dataFolder, "a folder"},
      {"--host", &options.m_host, "a host name"},
      {"--ca", &options.m_caFile, "a file"},
      {"--user", &options.m_user, "a user name"},
      {"--password-file", &options.m_passwordFile, "a file"},
      {"--domain", &options.m_domain, "a domain"},
      {"--computer", &options.m_computer, "a name"},
  };
  bool portGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--help --bogus" shows the help, while "--bogus --help" is a usage error: whichever is
    // reached first decides.
    if (arg == "--help" || arg == "-h") {
      options.m_action = Action::kHelp;
      return options;
    }
    std::string value;
    bool missing = false;
    bool matched = false;
    for (const Text& text : texts) {
      if (!commandLineOptionValue(args, i, text.name, value, missing)) continue;
      // An empty value counts as missing, so "--host=" cannot blank out the default host.
      if (missing || value.empty()) return fail(std::string(text.name) + " needs " + text.what);
      *text.out = value;
      matched = true;
      break;
    }
    if (matched) continue;
    if (commandLineOptionValue(args, i, "--port", value, missing)) {
      if (missing || !parsePortNumber(value, 1, options.m_port)) return fail("--port needs a number from 1 to 65535");
      portGiven = true;
    } else if (commandLineOptionValue(args, i, "--folder", value, missing)) {
      Folder folder;
      if (missing || !parseFolder(value, folder)) return fail("--folder needs an absolute folder path");
      options.m_folders.push_back(folder);
    } else {
      return fail("unknown argument: " + arg);
    }
  }
  // The first gap in this order is the one reported. Host and domain have defaults, and the
  // computer name may stay empty.
  if (options.m_dataFolder.empty()) return fail("--data is required");
  if (!portGiven) return fail("--port is required");
  if (options.m_caFile.empty()) return fail("--ca is required");
  if (options.m_user.empty()) return fail("--user is required");
  if (options.m_passwordFile.empty()) return fail("--password-file is required");
  if (options.m_folders.empty()) return fail("at least one --folder is required");
  return options;
}

std::string ZrHeadlessOptions::usage(const std::string& programName) {
  return "Usage: " + programName +
         " --data DIR --port N --ca FILE --user NAME --password-file FILE\n"
         "       --folder DIR[@ROOT] [--folder ...] [--host NAME] [--domain NAME] [--computer NAME]\n"
         "\n"
         "The Nimbulark client library without a user interface: it logs in to the\n"
         "service, keeps its replica of the user's store in its data folder, and keeps\n"
         "each folder given identical with the user's store in both directions until\n"
         "SIGTERM or SIGINT, when it stops cleanly and exits 0. A run that was killed\n"
         "resumes from its data folder at the next start.\n"
         "\n"
         "Options:\n"
         "  --data DIR            the client's data folder (made if missing): its replica,\n"
         "                        the sync engine's database, the file cache, the log\n"
         "  --host NAME           the service's host name (default localhost)\n"
         "  --port N              the service's TLS port\n"
         "  --ca FILE             the CA certificate that alone is trusted for the service\n"
         "  --user NAME           the user's login name\n"
         "  --password-file FILE  the file whose first line is the user's password\n"
         "  --domain NAME         the login domain (default nimbulark.com)\n"
         "  --computer NAME       this computer's name in the store (default: the host\n"
         "                        name); kept from the first start\n"
         "  --folder DIR[@ROOT]   an absolute local folder to keep in sync (repeated): on\n"
         "                        the first start a new root folder named after DIR, or,\n"
         "                        with @ROOT, the existing root with that id (another\n"
         "                        computer's ready line names it); later starts keep the\n"
         "                        mapping they made\n"
         "  --help, -h            this text\n"
         "\n"
         "When every folder is mapped and watched, it prints one line on standard output:\n"
         "  nimbulark-headless ready user=ID workspace=ID roots=ID[,ID...] data=DIR\n"
         "It logs to DIR/logs/nimbulark-headless.log.\n"
         "\n"
         "Exit status: 0 after SIGTERM or SIGINT; 1 when it cannot start (no login, a\n"
         "folder that cannot be mapped, a data folder another nimbulark-headless uses);\n"
         "2 for a bad command line.\n";
}
