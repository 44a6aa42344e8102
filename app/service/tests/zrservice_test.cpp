// nimbulark-service end to end: the real binary started in a temporary data
// folder. Its first start writes the configuration and certificates and
// prints the test user's password once (a new one for the user the volume
// keeps, when the configuration was deleted); a client that trusts the
// service's CA logs in over TLS with it, wrong passwords and unknown users
// are refused while the service goes on serving; SIGTERM closes the volume so
// that the next start opens it as it was; a taken port, a bad command
// line, or a second service on the same data folder, end it with a clear
// message and a non-zero status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "login/zrloginhandler.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrservice_test {
namespace {

namespace fs = std::filesystem;
using zrtest::printedPassword;
using zrtest::ServiceClient;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

constexpr const char* kTestUser = zrtest::kServiceTestUser;
constexpr const char* kPasswordLine = zrtest::kServicePasswordLine;
constexpr char kLogFile[] = "logs/nimbulark-service.log";

mode_t modeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

class ZrServiceTest : public zrtest::ServiceTestBase {};

ZR_THREADED_SUITE(ZrServiceTest);

TEST_F(ZrServiceTest, FirstStartWritesItsFilesAndShowsThePasswordOnce) {
  ServiceProcess service;
  startService(service);
  EXPECT_EQ(service.dataFolder(), data());
  EXPECT_EQ(service.caFile(), data("/ca.crt"));
  EXPECT_EQ(service.readyValue("address"), "127.0.0.1");
  EXPECT_NE(service.tlsPort(), 0);
  EXPECT_NE(service.plainPort(), 0);

  const std::string password = printedPassword(service.stdoutText());
  EXPECT_EQ(service.countStdoutLines(kPasswordLine), 1u);
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-HJ-NP-Za-km-z2-9]{20}"))) << password;

  // Keys, certificates and the configuration (which holds the password's
  // digest) are the user's alone.
  const std::pair<const char*, mode_t> files[] = {
      {"/nimbulark-service.conf", 0600},
      {"/ca.key", 0600},
      {"/server.key", 0600},
      {"/ca.crt", 0600},
      {"/server.crt", 0600},
  };
  for (const auto& [name, mode] : files) EXPECT_EQ(modeOf(data(name)), mode) << name;
  EXPECT_EQ(modeOf(data()), 0700u);
  const std::string config = zrtest::readFile(data("/nimbulark-service.conf"));
  EXPECT_NE(config.find("password_hash=\""), std::string::npos);
  // The password is never stored nor logged.
  EXPECT_EQ(config.find(password), std::string::npos);
  expectCleanStop(service);
  EXPECT_EQ(zrtest::readFile(data("/") + kLogFile).find(password), std::string::npos);
  EXPECT_EQ(service.stderrText().find(password), std::string::npos);

  // A second start keeps every file and shows no password.
  std::map<std::string, std::string> before;
  for (const auto& [name, mode] : files) before[name] = zrtest::readFile(data(name));
  startService(service);
  EXPECT_EQ(service.countStdoutLines(kPasswordLine), 0u);
  EXPECT_EQ(service.stdoutText().find("password"), std::string::npos);
  for (const auto& [name, mode] : files) EXPECT_EQ(zrtest::readFile(data(name)), before[name]) << name;
  expectCleanStop(service);
}

// The configuration deleted to get a new password: the volume keeps the
// test user, whose password becomes the one the new first start shows.
TEST_F(ZrServiceTest, DeletingTheConfigurationGivesTheTestUserTheNewPassword) {
  ServiceProcess service;
  startService(service);
  const std::wstring user = zr::fromNarrow(kTestUser);
  const std::wstring old = zr::fromNarrow(printedPassword(service.stdoutText()));
  expectCleanStop(service);
  ASSERT_TRUE(fs::remove(data("/nimbulark-service.conf")));

  startService(service);
  const std::wstring renewed = zr::fromNarrow(printedPassword(service.stdoutText()));
  ASSERT_FALSE(renewed.empty());
  EXPECT_NE(renewed, old);
  zrtest::ScriptedLogins logins;
  ServiceClient client(service.caFile());
  logins.add(user, old);
  logins.add(user, renewed);
  client.connect(service.tlsPort(), logins);
  ASSERT_TRUE(waitUntil([&] { return logins.statuses().size() == 2; }));
  EXPECT_EQ(logins.statuses(),
            (std::vector<int32_t>{ZrLoginHandler::kStatusWrongPassword, ZrLoginHandler::kStatusSucceeded}));
  expectCleanStop(service);
}

TEST_F(ZrServiceTest, ClientLogsInOverTlsAndRefusalsLeaveTheServiceServing) {
  ServiceProcess service;
  startService(service);
  const std::wstring user = zr::fromNarrow(kTestUser);
  const std::wstring password = zr::fromNarrow(printedPassword(service.stdoutText()));
  ASSERT_FALSE(password.empty());

  // The login handlers outlive the client's connections.
  zrtest::ScriptedLogins refused;
  zrtest::ScriptedLogins accepted;
  ServiceClient client(service.caFile());
  // A wrong password and an unknown user get the same refusal; then the
  // connection has no credentials left and closes.
  refused.add(user, password + L"x");
  refused.add(L"nobody@nimbulark.test", password);
  client.connect(service.tlsPort(), refused);
  ASSERT_TRUE(waitUntil([&] { return refused.statuses().size() == 2 && client.connectionCount() == 0; }));
  EXPECT_EQ(refused.statuses(),
            (std::vector<int32_t>{ZrLoginHandler::kStatusWrongPassword, ZrLoginHandler::kStatusWrongPassword}));

  // The service goes on serving: the right password logs in.
  accepted.add(user, password);
  client.connect(service.tlsPort(), accepted);
  ASSERT_TRUE(waitUntil([&] { return !accepted.statuses().empty(); }));
  EXPECT_EQ(accepted.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  EXPECT_GT(client.loggedInUserId(), 0);
  expectCleanStop(service);
}

TEST_F(ZrServiceTest, StopClosesTheVolumeSoTheNextStartOpensItAsItWas) {
  ServiceProcess service;
  startService(service);
  const std::string password = printedPassword(service.stdoutText());
  {
    // A client logged in while the service stops.
    // The login handler outlives the client's connection.
    zrtest::ScriptedLogins logins;
    ServiceClient client(service.caFile());
    logins.add(zr::fromNarrow(kTestUser), zr::fromNarrow(password));
    client.connect(service.tlsPort(), logins);
    ASSERT_TRUE(waitUntil([&] { return !logins.statuses().empty(); }));
    EXPECT_EQ(logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
    expectCleanStop(service);
  }
  const std::string log = data("/") + kLogFile;
  EXPECT_NE(zrtest::readFile(log).find("stopped: the volume is closed"), std::string::npos);
  // The first start put the failure reporters' configuration in the public
  // bucket; the next one finds it stored.
  const std::string configRecord = "failure report configuration";
  EXPECT_NE(zrtest::readFile(log).find("seeded the " + configRecord + " at /zr/9999/client_failure_report_config"),
            std::string::npos);

  startService(service);
  // The volume's record of itself is found, not made anew, and nothing was
  // moved aside as damaged.
  EXPECT_NE(zrtest::readFile(log).find("retrieved vol info with vid=1"), std::string::npos);
  EXPECT_NE(zrtest::readFile(log).find("the " + configRecord + " is in place at /zr/9999/client_failure_report_config"),
            std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
  }
  {
    // The user is kept in the volume: the same password logs in again.
    // The login handler outlives the client's connection.
    zrtest::ScriptedLogins logins;
    ServiceClient client(service.caFile());
    logins.add(zr::fromNarrow(kTestUser), zr::fromNarrow(password));
    client.connect(service.tlsPort(), logins);
    ASSERT_TRUE(waitUntil([&] { return !logins.statuses().empty(); }));
    EXPECT_EQ(logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  }
  expectCleanStop(service);
}

TEST_F(ZrServiceTest, AStartRemovesWhatKilledWritersLeftInTheStoredFilesAndNothingElse) {
  ServiceProcess service;
  startService(service);
  expectCleanStop(service);

  // A writer that has ended but is not yet reaped (a zombie of this process
  // until the end of the test).
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream in("/proc/" + std::to_string(zombie) + "/stat");
    std::string line;
    std::getline(in, line);
    return line.find(") Z ") != std::string::npos;
  }));
  struct Entry {
    std::string path;  // below the stored files
    bool stale;
  };
  const std::vector<Entry> entries = {
      {"zr/7/g.!1_2.part", true},
      {"zr/7/diffsync1.signature.part", true},
      {"zr/7/a/b/photo.!2_5.part", true},
      {"zr/7/.zrtmp-" + std::to_string(zombie) + "-3", true},
      {"zr/7/g.!1_1", false},
      {"zr/7/diffsync1.signature", false},
      {"zr/7/notes.part", false},
      {"zr/7/g.!1_1.part.txt", false},
  };
  const std::string files = data("/files/");
  for (const Entry& e : entries) {
    fs::create_directories(fs::path(files + e.path).parent_path());
    zrtest::writeFile(files + e.path, "bytes");
  }
  startService(service);
  size_t removed = 0;
  for (const Entry& e : entries) {
    const bool there = fs::exists(files + e.path);
    EXPECT_EQ(there, !e.stale) << e.path;
    if (there) {
      EXPECT_EQ(zrtest::readFile(files + e.path), "bytes") << e.path;
    }
    removed += there ? 0 : 1;
  }
  EXPECT_EQ(removed, 4u);
  expectCleanStop(service);
  int status = 0;
  ::waitpid(zombie, &status, 0);
}

TEST_F(ZrServiceTest, BerkeleyDbVolumeByConfiguration) {
  ServiceProcess service;
  startService(service);
  const std::string password = printedPassword(service.stdoutText());
  expectCleanStop(service);
  ASSERT_NO_FATAL_FAILURE(useBerkeleyDb());
  const std::map<std::string, std::string> bdbEnv = berkeleyDbEnv();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(service.start({"--port", "0"}, bdbEnv));
    ASSERT_TRUE(service.waitReady()) << service.stderrText();
    // The login handler outlives the client's connection.
    zrtest::ScriptedLogins logins;
    ServiceClient client(service.caFile());
    logins.add(zr::fromNarrow(kTestUser), zr::fromNarrow(password));
    client.connect(service.tlsPort(), logins);
    ASSERT_TRUE(waitUntil([&] { return !logins.statuses().empty(); }));
    EXPECT_EQ(logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
    expectCleanStop(service);
  }
  EXPECT_TRUE(fs::exists(data("/volume-bdb/default_db.bdb")));
  EXPECT_NE(zrtest::readFile(data("/") + kLogFile).find("retrieved vol info with vid=1"), std::string::npos);
}

TEST_F(ZrServiceTest, TakenPortIsAClearErrorAndANonZeroExit) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  ServiceProcess service;
  ASSERT_TRUE(service.start({"--port", port}, env()));
  const ServiceProcess::Exit exit = service.waitExit();
  ::close(taken);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(service.stderrText().find("nimbulark-service: cannot listen on 127.0.0.1 port " + port +
                                      " (TLS): Address already in use"),
            std::string::npos)
      << service.stderrText();
  EXPECT_EQ(service.countStdoutLines("nimbulark-service ready"), 0u);
}

TEST_F(ZrServiceTest, AConfigurationItCannotServeIsAClearErrorAndANonZeroExit) {
  const std::string users =
      "<user_database><user username='u@nimbulark.test' password='p' displayname='U' fileQuota='1'/>"
      "</user_database>";
  const std::string volume =
      "<volume_manager><local_volume mount_point='/' id='1' server='true'>"
      "<database type='Sqlite' path='${DataDirectory}/volume'/></local_volume></volume_manager>";
  const std::string ssl = "<ssl cert='${DataDirectory}/none.crt' key='${DataDirectory}/none.key' cacerts='x'/>";
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {"<config><unclosed></config>", "was not accepted"},
      {"<config><listen port='1' ssl='true'/>" + ssl + volume + users + "</config>", "<listen> elements are not used"},
      {"<config><nimbulark_service port='70000'/>" + ssl + volume + "</config>", "must be from 0 to 65535"},
      // The unencrypted port never listens beyond this machine.
      {"<config><nimbulark_service port='0' plain_address='0.0.0.0'/>" + ssl + volume + users + "</config>",
       "the plain port listens on a loopback address only: plain_address \"0.0.0.0\" is not one"},
      {"<config>" + volume + users + "</config>", "names no TLS certificate and key"},
      {"<config>" + ssl + volume + users + "</config>", "cannot read " + data("/none.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string configFile = m_home.path("service.conf");
    zrtest::writeFile(configFile, c.config);
    ServiceProcess service;
    ASSERT_TRUE(service.start({"--config", configFile}, env()));
    const ServiceProcess::Exit exit = service.waitExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(service.stderrText().find("nimbulark-service: "), std::string::npos);
    EXPECT_NE(service.stderrText().find(c.error), std::string::npos) << service.stderrText();
    // A configuration given is never replaced by the defaults.
    EXPECT_EQ(zrtest::readFile(configFile), c.config);
  }
}

// Every folder and file below folder whose mode is not the owner-only one
// (0700, 0600), as "mode path" lines; empty when all are.
std::vector<std::string> notOwnerOnly(const std::string& folder) {
  std::vector<std::string> loose;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().string();
    const mode_t expected = entry.is_directory() ? 0700 : 0600;
    if (modeOf(path) != expected) loose.push_back(std::to_string(modeOf(path)) + " " + path);
  }
  if (modeOf(folder) != 0700) loose.push_back(std::to_string(modeOf(folder)) + " " + folder);
  return loose;
}

// Started with umask 0000, the service used to make its volume, files and
// log folders 0777 and the database, its -wal and -shm and the log 0666; a
// data folder an earlier start left open stayed open, so another local user
// could copy the database with the password digests. Everything the service
// makes is owner-only whatever the umask, and an existing data folder is
// closed at start.
TEST_F(ZrServiceTest, EverythingInTheDataFolderIsOwnerOnlyWhateverTheUmask) {
  ServiceProcess service;
  service.setUmask(0000);
  startService(service);
  // While it runs, with the database's companions and the log open.
  for (const char* name : {"/volume", "/files", "/logs", "/volume/default_db.sqlite", "/volume/default_db.sqlite-wal",
                           "/volume/default_db.sqlite-shm", "/logs/nimbulark-service.log"}) {
    EXPECT_TRUE(fs::exists(data(name))) << name;
  }
  EXPECT_EQ(notOwnerOnly(data()), std::vector<std::string>());
  expectCleanStop(service);

  // A data folder opened up to others (folders 0755, files 0644), started
  // with the usual umask: closed again at start.
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0) << entry.path();
  }
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  ASSERT_GT(notOwnerOnly(data()).size(), 10u);
  service.setUmask(0022);
  startService(service);
  EXPECT_EQ(notOwnerOnly(data()), std::vector<std::string>());
  expectCleanStop(service);
}

// Every file in the folder by name, with its bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().string()] = zrtest::readFile(entry.path().string());
  }
  return files;
}

// Lines of text that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// Starts the service, which is expected to refuse to start: false (with a
// failure) when it became ready instead, or did not exit with status 1.
bool expectStartRefused(ServiceProcess& service, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  if (!service.start(args, env)) {
    ADD_FAILURE() << "not started";
    return false;
  }
  if (service.waitReady()) {
    ADD_FAILURE() << "the service started";
    service.stop();
    return false;
  }
  const ServiceProcess::Exit exit = service.waitExit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 1);
  return exit.exited && exit.status == 1;
}

// A server volume's database is the original the clients sync from: when it
// is damaged the service used to move it aside and start empty, every
// user's records gone. Now it stops with one line naming the file and what
// was found, and leaves the files exactly as they were for the operator.
TEST_F(ZrServiceTest, ADamagedServerVolumeStopsTheStartAndIsLeftAsItWas) {
  ServiceProcess service;
  startService(service);
  expectCleanStop(service);
  const std::string volume = data("/volume");
  const std::string database = volume + "/default_db.sqlite";
  const std::string whole = zrtest::readFile(database);
  // The page size, from the SQLite header (big-endian at offset 16).
  constexpr size_t kPageSizeOffset = 16;
  const size_t pageSize =
      static_cast<uint8_t>(whole[kPageSizeOffset]) << 8 | static_cast<uint8_t>(whole[kPageSizeOffset + 1]);
  ASSERT_GE(whole.size(), 4 * pageSize);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string finding;
  };
  const Case cases[] = {
      {"truncated", [&](std::string& bytes) { bytes.resize(bytes.size() - pageSize / 2); }, "truncated: "},
      {"damaged page",
       [&](std::string& bytes) {
         // The third page, a b-tree page of the schema, becomes noise.
         std::mt19937 noise(7);
         for (size_t i = 2 * pageSize; i < 3 * pageSize; ++i) bytes[i] = static_cast<char>(noise());
       },
       "integrity check failed: "},
      {"broken header", [](std::string& bytes) { bytes.replace(0, 8, "garbage!"); }, "header magic wrong"},
      {"empty file", [](std::string& bytes) { bytes.clear(); }, "zero-byte file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    c.damage(bytes);
    zrtest::writeFile(database, bytes);
    const std::map<std::string, std::string> before = filesIn(volume);
    if (!expectStartRefused(service, {"--port", "0"}, env())) continue;
    const std::vector<std::string> lines = linesStartingWith(service.stderrText(), "nimbulark-service: ");
    ASSERT_EQ(lines.size(), 1u) << service.stderrText();
    EXPECT_NE(lines[0].find("the server volume's database \"" + database + "\" is damaged (" + c.finding),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("it was left as it is"), std::string::npos) << lines[0];
    EXPECT_EQ(service.countStdoutLines("nimbulark-service ready"), 0u);
    EXPECT_EQ(filesIn(volume), before);
  }

  // Put back whole, the volume opens with its records.
  zrtest::writeFile(database, whole);
  startService(service);
  EXPECT_NE(zrtest::readFile(data("/") + kLogFile).find("retrieved vol info with vid=1"), std::string::npos);
  expectCleanStop(service);
}

// The configuration is the operator's: a setting the service cannot use
// stops the start with one line that names the problem, where a negative
// quota, a user listed twice or a negative volume id used to be taken
// silently and a bad port was reported over three lines.
TEST_F(ZrServiceTest, ABadSettingIsOneClearLineAndANonZeroExit) {
  ServiceProcess service;
  startService(service);
  expectCleanStop(service);
  const std::string good = zrtest::readFile(data("/nimbulark-service.conf"));
  const std::string user = "user \"" + std::string(kTestUser) + "\"";
  struct Case {
    const char* name;
    std::string pattern;  // what the bad setting replaces in the good file
    std::string with;
    std::string line;  // the problem the one line names
  };
  const Case cases[] = {
      {"negative quota", "fileQuota=\"[0-9]+\"", "fileQuota=\"-5\"",
       "user_database: " + user + ": fileQuota -5 is negative (-1 is no limit)"},
      {"user listed twice", "</user_database>",
       "<user username=\"TEST@nimbulark.test\" displayname=\"T\" password=\"p\" fileQuota=\"1\"/></user_database>",
       "user_database: user \"TEST@nimbulark.test\" is listed twice"},
      {"negative user volume id", "vid=\"1\"", "vid=\"-1\"",
       "user_database: " + user + ": vid -1 is out of range (0 to 2147483647)"},
      {"negative local volume id", "mount_point=\"/\" id=\"1\"", "mount_point=\"/\" id=\"-3\"",
       "volume_manager: local_volume \"/\": id -3 is out of range (0 to 2147483647)"},
      {"volume id beyond 32 bits", "vid=\"1\"", "vid=\"4294967297\"", "Invalid vid value 4294967297"},
      {"port not a number", " port=\"[0-9]+\"", " port=\"abc\"", "Invalid port value abc"},
  };
  const std::string configFile = m_home.path("service.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = std::regex_replace(good, std::regex(c.pattern), c.with);
    ASSERT_NE(config, good);
    zrtest::writeFile(configFile, config);
    if (!expectStartRefused(service, {"--config", configFile, "--port", "0"}, env())) continue;
    const std::vector<std::string> lines = linesStartingWith(service.stderrText(), "nimbulark-service: ");
    ASSERT_EQ(lines.size(), 1u) << service.stderrText();
    EXPECT_EQ(lines[0], "nimbulark-service: the configuration " + configFile + " was not accepted: " + c.line)
        << service.stderrText();
  }
  // The same file without the bad setting starts.
  zrtest::writeFile(configFile, good);
  ASSERT_TRUE(service.start({"--config", configFile, "--port", "0"}, env()));
  ASSERT_TRUE(service.waitReady()) << service.stderrText();
  expectCleanStop(service);
}

TEST_F(ZrServiceTest, ASecondServiceOnTheSameDataFolderIsRefused) {
  ServiceProcess first;
  startService(first);
  ServiceProcess second;
  ASSERT_TRUE(second.start({"--port", "0"}, env()));
  const ServiceProcess::Exit exit = second.waitExit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(second.stderrText().find("nimbulark-service: another nimbulark-service uses the data folder " + data()),
            std::string::npos)
      << second.stderrText();
  // The first one never noticed.
  expectCleanStop(first);
}

TEST_F(ZrServiceTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // texts of standard output
    std::string err;               // a text of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, {"--config FILE", "--data DIR", "not a production server", "ready"}, ""},
      {{"-h"}, 0, {"--config FILE", "--data DIR"}, ""},
      {{"--bogus"}, 2, {}, "unknown argument: --bogus"},
      {{"--port", "65536"}, 2, {}, "--port needs a number from 0 to 65535"},
      {{"--data"}, 2, {}, "--data needs a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ServiceProcess service;
    ASSERT_TRUE(service.start(c.args, env()));
    const ServiceProcess::Exit exit = service.waitExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, c.status);
    for (const std::string& text : c.out) EXPECT_NE(service.stdoutText().find(text), std::string::npos) << text;
    EXPECT_NE(service.stderrText().find(c.err), std::string::npos) << service.stderrText();
  }
  // None of them made a data folder.
  EXPECT_FALSE(zrtest::exists(data()));
}

}  // namespace
}  // namespace zrservice_test
