// nimbulark-headless against the real nimbulark-service, both as child
// processes: a client keeps its workspace and root across a clean stop and
// a SIGKILL, and whichever way its folder's path is spelled; two clients of
// one user, each with its own folder on one root, sync files both ways, and
// one killed and started again catches up; a root id that never came is not
// kept; a stop during the start ends it cleanly; a password the service
// refused is not sent again; starts that cannot run are refused with their
// status and one line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "test_support/zrtempdir.h"
#include "test_support/zrwaituntil.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrheadlessclient_test {
namespace {

constexpr char kHeadlessReady[] = "nimbulark-headless ready ";
// A download through the service and into the other folder.
constexpr std::chrono::seconds kSyncBound{60};
// How long a client is watched for a write it must not make.
constexpr std::chrono::seconds kNeverBound{3};
// How long a client is watched for a login it must not try again: its
// retries come 1, 2, 4... seconds apart.
constexpr std::chrono::seconds kRetryBound{8};
// The service's log line of a login with a wrong password.
constexpr char kRefusedLine[] = "Incorrect login hash from user ";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ZrHeadlessClientTest : public zrtest::ServiceTestBase {
 protected:
  void SetUp() override {
    startService(m_service);
    const std::string password = zrtest::printedPassword(m_service.stdoutText());
    ASSERT_FALSE(password.empty());
    writePassword(m_passwordFile, password);
  }
  void TearDown() override {
    for (zrtest::ServiceProcess* client : {&m_a, &m_b}) {
      if (client->running()) client->stop();
    }
    if (m_service.running()) expectCleanStop(m_service);
  }

  static void writePassword(const std::string& file, const std::string& password) {
    writeFile(file, password + "\n");
    ::chmod(file.c_str(), 0600);
  }

  // The arguments of a client named name (its data folder and folder below
  // the test's folder), with extra ones appended.
  std::vector<std::string> clientArgs(const std::string& name, const std::string& folder,
                                      const std::string& passwordFile) const {
    return {"--data",
            m_dir.path(name + "-data"),
            "--port",
            std::to_string(m_service.tlsPort()),
            "--ca",
            m_service.caFile(),
            "--user",
            zrtest::kServiceTestUser,
            "--password-file",
            passwordFile,
            "--folder",
            folder,
            "--computer",
            name};
  }
  std::string folderOf(const std::string& name) const { return m_dir.path(name + "/Docs"); }

  // Starts the client and waits for its ready line.
  void startClient(zrtest::ServiceProcess& client, const std::string& name, const std::string& root = "") {
    client.setProgram(ZR_HEADLESS_BINARY, kHeadlessReady);
    const std::string folder = folderOf(name) + (root.empty() ? "" : "@" + root);
    ASSERT_TRUE(client.start(clientArgs(name, folder, m_passwordFile), env()));
    ASSERT_TRUE(client.waitReady()) << client.stderrText();
  }

  // Starts a, then b on a root id of a's service that never comes (a
  // mistyped one), and returns once b has kept its workspace, which it does
  // just before it looks for the root. Sets `wrong` to that id and `state`
  // to b's state file.
  void startBOnARootThatNeverComes(std::string* wrong, std::string* state) {
    ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
    const std::string root = m_a.readyValue("roots");
    *wrong = root.substr(0, root.rfind('/')) + "/9_9";
    *state = m_dir.path("b-data") + "/nimbulark-headless.state";
    m_b.setProgram(ZR_HEADLESS_BINARY, kHeadlessReady);
    ASSERT_TRUE(m_b.start(clientArgs("b", folderOf("b") + "@" + *wrong, m_passwordFile), env()));
    ASSERT_TRUE(
        zrtest::waitUntil([&] { return readFile(*state).find("workspace ") != std::string::npos; }, kSyncBound));
  }
  static void expectStopsCleanly(zrtest::ServiceProcess& client) {
    const zrtest::ServiceProcess::Exit exit = client.stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << "status " << exit.status << (exit.exited ? "" : " (signal)");
  }

  zrtest::TempDir m_dir;
  zrtest::ServiceProcess m_service;
  zrtest::ServiceProcess m_a;
  zrtest::ServiceProcess m_b;
  const std::string m_passwordFile = m_dir.path("password");
};

TEST_F(ZrHeadlessClientTest, ARunKeepsItsWorkspaceAndRootAcrossACleanStopAndAKill) {
  ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
  const std::string workspace = m_a.readyValue("workspace");
  const std::string root = m_a.readyValue("roots");
  EXPECT_EQ(workspace.rfind("/zr/", 0), 0u) << workspace;
  EXPECT_EQ(root.rfind("/zr/", 0), 0u) << root;
  EXPECT_NE(workspace, root);

  expectStopsCleanly(m_a);
  ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
  EXPECT_EQ(m_a.readyValue("workspace"), workspace);
  EXPECT_EQ(m_a.readyValue("roots"), root);

  m_a.kill();
  ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
  EXPECT_EQ(m_a.readyValue("workspace"), workspace);
  EXPECT_EQ(m_a.readyValue("roots"), root);
  expectStopsCleanly(m_a);
}

// "/home/me/Docs/" (as a shell completes it) and "/home/me/Docs" are one
// folder: a run with either spelling keeps the root an earlier run made,
// also from a state an earlier run kept with the slash.
TEST_F(ZrHeadlessClientTest, AFolderKeepsItsRootWhicheverWayItsPathIsSpelled) {
  const std::string folder = folderOf("a");
  auto startAs = [&](const std::string& spelling) {
    m_a.setProgram(ZR_HEADLESS_BINARY, kHeadlessReady);
    ASSERT_TRUE(m_a.start(clientArgs("a", spelling, m_passwordFile), env()));
    ASSERT_TRUE(m_a.waitReady()) << m_a.stderrText();
  };
  ASSERT_NO_FATAL_FAILURE(startAs(folder + "/"));
  const std::string root = m_a.readyValue("roots");
  expectStopsCleanly(m_a);

  ASSERT_NO_FATAL_FAILURE(startAs(folder));
  EXPECT_EQ(m_a.readyValue("roots"), root);
  expectStopsCleanly(m_a);

  const std::string state = m_dir.path("a-data") + "/nimbulark-headless.state";
  std::string text = readFile(state);
  const size_t at = text.find(" " + folder + "\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 1 + folder.size(), "/");
  writeFile(state, text);
  ASSERT_NO_FATAL_FAILURE(startAs(folder));
  EXPECT_EQ(m_a.readyValue("roots"), root);
  expectStopsCleanly(m_a);
}

TEST_F(ZrHeadlessClientTest, TwoClientsSyncBothWaysAndAKilledOneCatchesUpAfterItsRestart) {
  ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
  const std::string root = m_a.readyValue("roots");
  ASSERT_NO_FATAL_FAILURE(startClient(m_b, "b", root));
  EXPECT_EQ(m_b.readyValue("roots"), root);
  EXPECT_NE(m_b.readyValue("workspace"), m_a.readyValue("workspace"));

  writeFile(folderOf("a") + "/from-a.txt", "written on a");
  writeFile(folderOf("b") + "/from-b.txt", "written on b");
  EXPECT_TRUE(zrtest::waitUntil([&] { return readFile(folderOf("b") + "/from-a.txt") == "written on a"; }, kSyncBound));
  EXPECT_TRUE(zrtest::waitUntil([&] { return readFile(folderOf("a") + "/from-b.txt") == "written on b"; }, kSyncBound));

  // Killed and started again on its data folder, it still follows a.
  m_b.kill();
  ASSERT_NO_FATAL_FAILURE(startClient(m_b, "b", root));
  writeFile(folderOf("a") + "/after-restart.txt", "written after b's restart");
  EXPECT_TRUE(zrtest::waitUntil(
      [&] { return readFile(folderOf("b") + "/after-restart.txt") == "written after b's restart"; }, kSyncBound));
  std::filesystem::rename(folderOf("b") + "/from-b.txt", folderOf("b") + "/renamed-on-b.txt");
  EXPECT_TRUE(
      zrtest::waitUntil([&] { return readFile(folderOf("a") + "/renamed-on-b.txt") == "written on b"; }, kSyncBound));
  EXPECT_FALSE(std::filesystem::exists(folderOf("a") + "/from-b.txt"));
  expectStopsCleanly(m_b);
  expectStopsCleanly(m_a);
}

// A root id that never reaches the computer (mistyped) is not kept for the
// folder: a start that waited for it in vain (here killed) leaves the
// folder free to join the right root at the next start.
TEST_F(ZrHeadlessClientTest, ARootThatNeverCameIsNotKeptForTheFolder) {
  std::string wrong, state;
  ASSERT_NO_FATAL_FAILURE(startBOnARootThatNeverComes(&wrong, &state));
  EXPECT_FALSE(zrtest::waitUntil([&] { return readFile(state).find(wrong) != std::string::npos; }, kNeverBound))
      << readFile(state);
  m_b.kill();

  const std::string root = m_a.readyValue("roots");
  ASSERT_NO_FATAL_FAILURE(startClient(m_b, "b", root));
  EXPECT_EQ(m_b.readyValue("roots"), root);
  expectStopsCleanly(m_b);
  expectStopsCleanly(m_a);
}

// SIGTERM while the start still waits (here for a root that never comes)
// stops the client then, cleanly, instead of once the wait gives up.
TEST_F(ZrHeadlessClientTest, AStopDuringTheStartEndsItCleanly) {
  std::string wrong, state;
  ASSERT_NO_FATAL_FAILURE(startBOnARootThatNeverComes(&wrong, &state));
  // Before, the client heard the signal only when its wait of two minutes
  // ended, and the stop's bound killed it first.
  expectStopsCleanly(m_b);
  EXPECT_EQ(m_b.stdoutText().find(kHeadlessReady), std::string::npos);
  EXPECT_EQ(m_b.stderrText().find("nimbulark-headless: "), std::string::npos) << m_b.stderrText();
  EXPECT_EQ(readFile(state).find(wrong), std::string::npos) << readFile(state);
  expectStopsCleanly(m_a);
}

// The test user's password renewed while a client runs (the configuration
// deleted, the certificates kept, so the client still trusts the service):
// the client's next login is refused, and the password is not sent again,
// since each refusal counts towards the brake that shuts the user name out
// for every computer of the user.
TEST_F(ZrHeadlessClientTest, APasswordTheServiceRefusedIsNotSentAgain) {
  ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
  const std::string port = std::to_string(m_service.tlsPort());
  auto restartService = [&] {
    ASSERT_TRUE(m_service.start({"--port", port}, env()));
    ASSERT_TRUE(m_service.waitReady()) << m_service.stderrText();
  };
  expectCleanStop(m_service);
  std::map<std::string, std::string> certificates;
  for (const char* name : {"/ca.crt", "/ca.key", "/server.crt", "/server.key"}) {
    certificates[name] = readFile(data(name));
  }
  ASSERT_TRUE(std::filesystem::remove(data("/nimbulark-service.conf")));
  ASSERT_NO_FATAL_FAILURE(restartService());
  ASSERT_FALSE(zrtest::printedPassword(m_service.stdoutText()).empty());
  expectCleanStop(m_service);
  for (const auto& [name, text] : certificates) writeFile(data(name), text);
  ASSERT_NO_FATAL_FAILURE(restartService());

  const std::string log = data("/logs/nimbulark-service.log");
  auto refusals = [&] {
    const std::string text = readFile(log);
    size_t count = 0;
    for (size_t at = text.find(kRefusedLine); at != std::string::npos; at = text.find(kRefusedLine, at + 1)) ++count;
    return count;
  };
  ASSERT_TRUE(zrtest::waitUntil([&] { return refusals() >= 1; }, kSyncBound));
  // Before, it was sent again a second later, then after 2, 4, 8 s...
  EXPECT_FALSE(zrtest::waitUntil([&] { return refusals() > 1; }, kRetryBound)) << refusals() << " refusals";
  expectStopsCleanly(m_a);
  EXPECT_EQ(refusals(), 1u);
}

TEST_F(ZrHeadlessClientTest, StartsThatCannotRunAreRefusedWithTheirStatusAndOneLine) {
  const std::string wrongPassword = m_dir.path("wrong-password");
  writePassword(wrongPassword, "not-the-password");
  ASSERT_NO_FATAL_FAILURE(startClient(m_a, "a"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* line;
  };
  std::vector<std::string> noPort = clientArgs("c", folderOf("c"), m_passwordFile);
  noPort.erase(noPort.begin() + 2, noPort.begin() + 4);
  const Case cases[] = {
      {"no port", noPort, 2, "--port is required"},
      {"a relative folder", clientArgs("c", "Docs", m_passwordFile), 2, "--folder needs an absolute folder path"},
      {"no password file", clientArgs("c", folderOf("c"), m_dir.path("missing")), 1, "cannot read a password"},
      {"a wrong password", clientArgs("c", folderOf("c"), wrongPassword), 1, "refused the login"},
      {"a data folder in use", clientArgs("a", folderOf("a"), m_passwordFile), 1,
       "another nimbulark-headless uses the data folder"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zrtest::ServiceProcess client;
    client.setProgram(ZR_HEADLESS_BINARY, kHeadlessReady);
    ASSERT_TRUE(client.start(c.args, env()));
    const zrtest::ServiceProcess::Exit exit = client.waitExit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_NE(client.stderrText().find(c.line), std::string::npos) << client.stderrText();
    EXPECT_EQ(client.stdoutText().find(kHeadlessReady), std::string::npos);
    refused += exit.exited && exit.status == c.status ? 1 : 0;
  }
  EXPECT_EQ(refused, static_cast<int>(std::size(cases)));
  // The client that holds the data folder runs on, untouched.
  EXPECT_TRUE(m_a.running());
  expectStopsCleanly(m_a);
}

}  // namespace
}  // namespace zrheadlessclient_test
