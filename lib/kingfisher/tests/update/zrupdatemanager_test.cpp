// The update manager and its handler against an update host on 127.0.0.1
// over https: which versions and version files start an update; checks due
// on the project clock, asked with the user id; an accepted, verified
// installer started from its private folder with "/QUIET" and the process
// ended; refusals counted in the status record until the prompt says
// forced; and every untrusted installer refused (the base handler, another
// key, an expired or revoked certificate, a file cut short, an address not
// https or of another host), a file swapped between the check and the start
// changing nothing; a package-managed program only announcing; the private
// folder's fixed names never followed through a link; a session replaced
// while a check uses it not freed under the check.

#include "update/zrupdatemanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/zrxmlfileparser.h"
#include "dbmanager/zrdatabasemanager.h"
#include "dsid/zrdsidmanager.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "platform/zrmutex.h"
#include "session/zrdatastoresession.h"
#include "signtrust/zrsigntrust.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrsignedinstaller.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrtesthttpserver.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "update/zrdownloadedfile.h"
#include "update/zrpackagedprogram.h"
#include "update/zrupdatehandler.h"
#include "update/zrupdatestatus.h"
#include "url/zrcurllifecycle.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "zrkingfisherobjecttypes.h"

namespace zrupdatemanager_test {
namespace {

constexpr wchar_t kProduct[] = L"Nimbulark";
constexpr char kPublisher[] = "Nimbulark, Inc.";
// Seconds in a day. The expired certificate is issued for the span from -2 * kDay to -kDay, so it
// ended a day before the test runs.
constexpr long kDay = 24 * 60 * 60;
constexpr uint32_t kPeriod = 3600;
// Major, minor and revision decide against the version files below: 2.1.0 is newer because the
// minor number is compared before the revision 44. The last two numbers do not make a file naming
// 2.0.44 newer or older.
const ZrVersion kRunning(2, 0, 44, 122879, 20140122);

// The update host: files by path (the query is not part of the name), every
// request's target recorded; HEAD finds nothing.
class UpdateHost {
 public:
  // The server's callback keeps this object's address, so a host must stay where it was built; the
  // fixture builds it in place with emplace. The server is also the last member to be constructed,
  // so the lock and both containers exist before a request can reach serve.
  explicit UpdateHost(const zrtest::TestCertFiles& identity)
      : m_server([this](zrtest::HttpRequest& r, zrtest::HttpConnection& c) { serve(r, c); }, identity) {}

  // Replaces what an earlier put left under the same path, so one host can serve a new version
  // file or installer for each case. Takes the lock because serve reads the map while requests
  // come in.
  void put(const std::string& path, std::string body) {
    ZrMutexLock lock(m_lock);
    m_files[path] = std::move(body);
  }
  // Returns a copy made under the lock, so a caller can walk the list while further requests are
  // being recorded.
  std::vector<std::string> targets() const {
    ZrMutexLock lock(m_lock);
    return m_targets;
  }
  // Counts exact path matches with the query cut off: "/installer?x=1" counts for "/installer".
  // Without a '?', find gives npos and substr keeps the whole target.
  size_t requestsFor(const std::string& path) const {
    size_t n = 0;
    for (const std::string& target : targets()) n += target.substr(0, target.find('?')) == path ? 1 : 0;
    return n;
  }
  std::wstring url(const std::string& path) const { return m_server.wurl(path); }
  uint16_t port() const { return m_server.port(); }

 private:
  void serve(zrtest::HttpRequest& request, zrtest::HttpConnection& connection) {
    // Kept optional so that a file with an empty body still answers 200; an absent file leaves it
    // unset and answers 404.
    std::optional<std::string> body;
    // A request with another method is answered 404 and is not recorded, so the counts and target
    // lists the tests compare hold GET requests alone.
    if (request.method == "GET") {
      ZrMutexLock lock(m_lock);
      m_targets.push_back(request.target);
      const auto found = m_files.find(request.target.substr(0, request.target.find('?')));
      if (found != m_files.end()) body = found->second;
    }
    // The body was copied while the lock was held and is sent after its release, so a slow
    // connection does not block put or targets.
    connection.respond(body ? 200 : 404, body.value_or(""));
  }

  mutable ZrMutex m_lock;
  std::map<std::string, std::string> m_files;
  std::vector<std::string> m_targets;
  // Last: stopped before the files it serves go.
  zrtest::TestHttpServer m_server;
};

// What the desktop application does: verifies with each of its trusted
// names, prompts (at once or later) and records what it was told.
class AppHandler : public ZrUpdateHandler {
 public:
  // How promptForUpdate answers. kAcceptAtOnce returns false, meaning there is no answer to wait
  // for and the update goes on. kAskUser returns true, and the check then waits until
  // setUserResponse is called. kBase leaves the decision to ZrUpdateHandler, which in these tests
  // ends as a rejected update.
  enum class Prompt { kAcceptAtOnce, kAskUser, kBase };
  struct Asked {
    std::wstring version;
    std::wstring information;
    bool forced;
  };

  // The settings from here to beforePrompt are read without the lock, possibly on a check's
  // thread. Set them before a check starts and leave them alone while it runs.
  ZrSignTrust::Anchor anchor;
  Prompt prompt = Prompt::kAcceptAtOnce;
  bool verifyWithSignature = true;
  bool download = true;
  // Runs inside promptForUpdate, before the answer is given. The swap case uses this moment to put
  // another file under the installer's name.
  std::function<void()> beforePrompt;

  // Counts the call even when download is false. With download off the update stops here, so tests
  // about versions see that an update would start without fetching an installer.
  void startUpdate() override {
    bump(m_starts);
    if (download) ZrUpdateHandler::startUpdate();
  }
  // One matching name is enough, and both are tried against the same anchor. The test certificates
  // carry kPublisher, which is the second name, so a good installer passes only after the first
  // name has failed.
  bool isVerified(const std::wstring& installerPath) override {
    if (!verifyWithSignature) return ZrUpdateHandler::isVerified(installerPath);
    for (const wchar_t* name : {L"Pellucrow, Inc.", L"Nimbulark, Inc."}) {
      if (ZrSignTrust::verifySigner(installerPath, name, anchor)) return true;
    }
    return false;
  }
  // The question is recorded before the method returns, so a test polling asked() may call
  // setUserResponse before the manager has begun to wait for it. The lock is dropped before the
  // hook and the base class run, so neither is called with it held.
  bool promptForUpdate(const std::wstring& version, const std::wstring& information, bool forced) override {
    {
      ZrMutexLock lock(m_lock);
      m_asked.push_back({version, information, forced});
    }
    if (beforePrompt) beforePrompt();
    if (prompt == Prompt::kBase) return ZrUpdateHandler::promptForUpdate(version, information, forced);
    return prompt == Prompt::kAskUser;
  }
  void onDownloadFailed() override { bump(m_downloadFailures); }
  void handleUpdateError() override { bump(m_updateErrors); }
  void announceUpdate(const std::wstring& version, const std::wstring& /*information*/) override {
    ZrMutexLock lock(m_lock);
    m_announced.push_back(version);
  }

  // Hands out a copy, so the test's thread can poll the list while a check on another thread adds
  // to it.
  std::vector<Asked> asked() {
    ZrMutexLock lock(m_lock);
    return m_asked;
  }
  std::vector<std::wstring> announced() {
    ZrMutexLock lock(m_lock);
    return m_announced;
  }
  int starts() { return read(m_starts); }
  int downloadFailures() { return read(m_downloadFailures); }
  int updateErrors() { return read(m_updateErrors); }

 private:
  // Both counter helpers take one of this object's own counters by reference and hold m_lock
  // around the access, since startUpdate and the failure callbacks may run on a check's thread
  // while the test reads.
  void bump(int& counter) {
    ZrMutexLock lock(m_lock);
    ++counter;
  }
  int read(const int& counter) {
    ZrMutexLock lock(m_lock);
    return counter;
  }

  ZrMutex m_lock;
  std::vector<Asked> m_asked;
  std::vector<std::wstring> m_announced;
  int m_starts = 0;
  int m_downloadFailures = 0;
  int m_updateErrors = 0;
};

// A volume whose blocking reads can be held (each finds nothing) and whose
// blocking saves succeed; it counts the calls under way and made.
class HeldVolume : public ZrVolume {
 public:
  HeldVolume() { setOpen(true); }

  // Arms the gate: the next blocking getRecord stays inside the volume until release sets the
  // count back to 0. The gate starts open, so without this call reads pass straight through.
  void hold() { m_release.setCount(1); }
  void release() { m_release.setCount(0); }
  // Waits for a held read to come.
  void awaitHeldRead() { m_entered.wait(); }
  // Blocking reads and saves that have entered and not yet left. Together with calls(), which
  // never goes down, it tells whether the volume is still in use and whether it was used again
  // later.
  int inside() const { return m_inside.load(); }
  int calls() const { return m_calls.load(); }

  bool isLocal() const override { return true; }
  bool isPersistent() const override { return false; }
  uint32_t getVolumeId() const override { return 9; }
  int32_t reserveDsId(const ZrAuthToken&, const uint32_t&, ZrDsId&) override { return ERROR; }
  // The order matters: enter counts the call before m_entered is opened, so once awaitHeldRead
  // returns, inside() already includes this read. NOT_FOUND with the record left unset makes the
  // caller go on as for a user without a status record, which leads to the save the session test
  // expects.
  int32_t getRecord(const ZrAuthToken&, const ZrDsId&, std::unique_ptr<ZrRecord>&) override {
    enter();
    m_entered.setCount(0);
    m_release.wait();
    return leave(NOT_FOUND);
  }
  // Like the other overloads taking a listener, this does nothing and never answers the listener.
  // Code that moved from the blocking calls to these would get no reply and would not be counted.
  void getRecord(const ZrAuthToken&, const ZrDsId&, ZrDatastoreResponseListener*) override {}
  int32_t removeRecord(const ZrAuthToken&, const ZrDsId&, uint32_t, uint32_t) override { return ERROR; }
  void removeRecord(const ZrAuthToken&, const ZrDsId&, ZrDatastoreResponseListener*, uint32_t, uint32_t) override {}
  // Counted like a read but not held, so one refusal that is read and then saved brings calls() to
  // 2. The record itself is dropped, and a later read still finds nothing.
  int32_t saveRecord(const ZrAuthToken&, ZrRecord&, uint32_t) override {
    enter();
    return leave(OK);
  }
  void saveRecord(const ZrAuthToken&, ZrRecord&, ZrDatastoreResponseListener*, uint32_t) override {}
  int32_t incrCounter(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t,
                      std::unique_ptr<ZrDatastoreCounter>&) override {
    return ERROR;
  }
  void incrCounter(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t, ZrDatastoreResponseListener*) override {}
  int32_t incrCounterIfEqual(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t, int64_t,
                             std::unique_ptr<ZrDatastoreCounter>&) override {
    return ERROR;
  }
  void incrCounterIfEqual(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t, int64_t,
                          ZrDatastoreResponseListener*) override {}
  int64_t getBucketChangeId(const ZrAuthToken&, uint32_t) override { return kUndefinedChangeId; }
  void getBucketChangeId(const ZrAuthToken&, uint32_t, ZrDatastoreResponseListener*) override {}
  int32_t getObjectWithTest(const ZrAuthToken&, const ZrObjectType&, ZrTestOp*, const ZrDsId&,
                            std::unique_ptr<ZrDatastoreObject>&) override {
    return ERROR;
  }
  int32_t getQueryResultCount(const ZrAuthToken&, ZrQuery*, uint32_t*) override { return ERROR; }
  int32_t executeQuery(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t executeQueryAsync(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t openQuery(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t closeQuery(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t stopQuery(const ZrAuthToken&, ZrQuery*) override { return OK; }
  int32_t executeFileFolderSearch(ZrSearchQuery&) override { return ERROR; }
  int32_t executeUserSearch(ZrSearchUserQuery&) override { return ERROR; }

 private:
  void enter() {
    ++m_inside;
    ++m_calls;
  }
  // Passes the status through so that a method can count itself out in its return statement.
  int32_t leave(int32_t status) {
    --m_inside;
    return status;
  }

  // Opened by the first read and never closed again, so awaitHeldRead serves one held read per
  // volume object.
  ZrCountdown m_entered{1};
  // Starts at 0, which is open; hold and release switch it between 1 and 0.
  ZrCountdown m_release{0};
  std::atomic<int> m_inside{0};
  std::atomic<int> m_calls{0};
};

// Builds a version file with two products. The first belongs to another name and asks for 9.0.0,
// so a reader that took the first entry instead of matching the name would start an update in
// every case. The default version 2.1.0 is newer than kRunning. Addresses go in unescaped, so they
// must not hold characters such as '&' or a quote.
std::string versionFile(const std::wstring& installer,
                        const std::string& version =
                            "major=\"2\" minor=\"1\" "
                            "revision=\"0\"",
                        const std::wstring& information = L"", const std::string& type = "latest_required") {
  std::string product = "<product name=\"Nimbulark\"><exec path=\"" + zr::toStandardUtf8(installer) + "\"/>";
  // An empty information address leaves the url element out altogether. A url element with an
  // empty path is a different case, which the test of version files writes by hand.
  if (!information.empty()) product += "<url path=\"" + zr::toStandardUtf8(information) + "\"/>";
  product += "<version type=\"" + type + "\" " + version + "/></product>";
  return "<versions><product name=\"Other\"><exec path=\"x\"/><version type=\"latest_required\" major=\"9\" "
         "minor=\"0\" revision=\"0\"/></product>" +
         product + "</versions>";
}

// The process id of the started installer, from the manager's log.
pid_t startedPid(const std::vector<std::wstring>& lines) {
  // The number is read from just after this text up to the first character that is no digit. The
  // first line holding the text wins, so a log capture should cover a single start.
  const std::wstring marker = L"execCmdLine pid = ";
  for (const std::wstring& line : lines) {
    const size_t at = line.find(marker);
    if (at != std::wstring::npos)
      return static_cast<pid_t>(std::wcstol(line.c_str() + at + marker.size(), nullptr, 10));
  }
  return -1;
}

// Uses lstat so that a symbolic link is reported as a link and not as its target; the download
// test relies on this to see that a link was replaced. The result holds the file type too, hence
// the masks with 07777 at the callers. A path that does not exist gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class ZrUpdateManagerTest : public testing::Test {
 protected:
  // The pool is only named here; SetUp starts it and TearDown stops it.
  ZrUpdateManagerTest() : m_pool(L"UpdateManagerTestPool") {}

  void SetUp() override {
    // The host is on this machine: never through a proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    // The object types are registered before the volume and session are opened, since the status
    // record is read back as a typed object in storedDelays.
    zrlocalvolumetest::prepareTypes();
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
    m_pool.start();
    ASSERT_TRUE(m_rig.openEmptyInMemory(11, 12000));
    m_session = std::make_unique<ZrDatastoreSession>(m_rig.volume.get(), &m_pool);
    m_session->open(zrlocalvolumetest::superUser());

    const zrtest::TestCerts tls = zrtest::TestCerts::generate(m_dir.path());
    m_ca = tls.ca;
    // Makes the client side accept the host's freshly made certificate, which this authority
    // issued. The setting belongs to a process-wide instance, so TearDown takes it back for the
    // tests that follow.
    ZrCURLLifecycle::instance()->setCaFile(tls.ca.cert);
    m_host.emplace(tls.localhost);
    // Issued by the same authority as the host's certificate and the "other" signer's. The anchor
    // below names this one certificate and not the authority, which is why a signer with the same
    // issuer and the same publisher name is still refused.
    m_publisher = zrtest::issueSigningCert(m_ca, m_dir.path(), "publisher", kPublisher);
    m_anchor = {m_publisher.cert, ""};
    m_manager = std::make_unique<ZrUpdateManager>(m_rig.logins, *ZrDatabaseManager::instance(), false);
    // Records the exit code instead of ending the process, which here would be the test program
    // itself. An empty list therefore means that no installer start got as far as ending the
    // program.
    m_manager->setProcessEnder([this](int code) { m_exitCodes.push_back(code); });
    useHandler(m_handler);
  }
  // The order follows who points to whom. The manager goes first because it holds plain pointers
  // to the handler and the session. The session goes before the volume it was built on, and the
  // pool stops last because the session was given its address.
  void TearDown() override {
    m_manager.reset();
    m_host.reset();
    ZrCURLLifecycle::instance()->setCaFile("");
    m_session.reset();
    m_rig.volume.reset();
    m_pool.stop();
  }

  // The parameters are given again after each change of handler. The tests never hand m_handler
  // the fixture's session themselves, yet its delay count reaches the stored record, so the
  // session gets to it through these calls. The manager keeps the handler's address; the handler
  // must outlive its use.
  void useHandler(ZrUpdateHandler& handler) {
    m_manager->setUpdateHandler(&handler);
    m_manager->setUpdateParameters(kRunning, m_host->url("/version.xml"), kPeriod, kProduct, m_session.get());
  }
  // An installer that writes its label and first argument into the marker.
  std::string program(const std::string& label, const std::string& marker) const {
    // The shell script ends with "exit 0" because signedInstaller appends binary signature bytes
    // after it, and the shell must stop before it would read them as commands. The marker path
    // stands in single quotes and so must not contain one.
    return "#!/bin/sh\necho \"" + label + " $1\" > '" + marker + "'\nexit 0\n";
  }
  // Waits for the started installer to end and returns what it wrote.
  std::string ranInstaller(const zrtest::LogCapture& log, const std::string& marker) {
    // The installer is a child of the test process, so waitpid both reaps it and ensures that the
    // marker is written before it is read. The guard below matters: startedPid gives -1 when no
    // start was logged, and waitpid(-1) would wait for any child at all.
    const pid_t pid = startedPid(log.lines());
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return zrtest::readFile(marker);
  }
  // Reads the record through the fixture's own session, so it shows what was stored and not what
  // the handler remembers. A missing record, a failed read and an object of another type all give
  // 0 as well, so a test that wants to see a reset must first see a count above 0.
  uint16_t storedDelays() {
    std::unique_ptr<ZrDatastoreObject> object;
    if (m_session->getObject(object, ZrUpdateStatus::updateStatusDsId(zrtest::kRigUserId)) != ZrVolume::OK) return 0;
    auto* status = dynamic_cast<ZrUpdateStatus*>(object.get());
    return status != nullptr ? status->getDelayCount() : 0;
  }

  // Begins at the real time and then moves only when a test advances it, so waiting out an hour's
  // period costs no hour.
  ZrManualClock m_clock{ZrClock::real().wallMillis()};
  // Declared right after the clock and before everything that may use it: the members below are
  // destroyed first, then the override is lifted, and the clock goes last.
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_dir;
  zrlocalvolumetest::VolumeRig m_rig;
  ZrThreadTaskManager m_pool;
  std::unique_ptr<ZrDatastoreSession> m_session;
  zrtest::TestCertFiles m_ca;
  zrtest::TestCertFiles m_publisher;
  ZrSignTrust::Anchor m_anchor;
  // Optional because the host needs its certificate, which does not exist until SetUp has
  // generated it.
  std::optional<UpdateHost> m_host;
  AppHandler m_handler;
  std::vector<int> m_exitCodes;
  std::unique_ptr<ZrUpdateManager> m_manager;
};

ZR_THREADED_SUITE(ZrUpdateManagerTest);

TEST_F(ZrUpdateManagerTest, VersionsAndVersionFilesDecideWhetherAnUpdateStarts) {
  // Updates are counted and go no further, so no case fetches the installer its version file
  // names.
  m_handler.download = false;
  const std::wstring installer = m_host->url("/installer");
  const std::wstring notes = m_host->url("/notes.html");
  struct Case {
    const char* label;
    std::optional<std::string> file;  // none: the host has no version file
    ZrVersion running;
    bool starts;
    // Text that a line of the manager's log must contain; it tells apart the different reasons for
    // which no update starts.
    std::wstring line;
    std::wstring information = L"";
  };
  // Most entries break one thing in an otherwise usable file. 1.9.9 is older than 2.0.44 although
  // its minor and revision field do not both compare lower, because the major number decides
  // first. The information address of another host is the one faulty entry that still starts the
  // update; only that address is lost.
  const std::vector<Case> cases = {
      {"a newer minor version", versionFile(installer, "major=\"2\" minor=\"1\" revision=\"0\"", notes), kRunning, true,
       L"latest required version: 2.1.0.0.0", notes},
      {"the same version, whatever the running build",
       versionFile(installer, "major=\"2\" minor=\"0\" revision=\"44\""), kRunning, false,
       L"No mandatory update found."},
      {"the same version, running build 0", versionFile(installer, "major=\"2\" minor=\"0\" revision=\"44\""),
       ZrVersion(2, 0, 44, 0, 0), false, L"No mandatory update found."},
      {"an older version", versionFile(installer, "major=\"1\" minor=\"9\" revision=\"9\""), kRunning, false,
       L"No mandatory update found."},
      {"the running version unknown", versionFile(installer), ZrVersion(), false,
       L"Skipping mandatory update because build version is invalid: 0.0.0.0.0"},
      {"no latest required version", versionFile(installer, "major=\"2\" minor=\"1\" revision=\"0\"", L"", "optional"),
       kRunning, false, L"No version element for latest_required. (Nimbulark)"},
      {"no entry for the product", "<v><product name=\"Other\"><exec path=\"x\"/></product></v>", kRunning, false,
       L"No product element for Nimbulark"},
      {"no exec element", "<v><product name=\"Nimbulark\"><version type=\"latest_required\"/></product></v>", kRunning,
       false, L"Error getting version from xml file: "},
      {"an empty installer address", versionFile(L""), kRunning, false, L"No exec/path element for Nimbulark"},
      {"an empty information address",
       "<v><product name=\"Nimbulark\"><exec path=\"a\"/><url path=\"\"/></product></v>", kRunning, false,
       L"No url/path element for Nimbulark"},
      {"a version that is no number", versionFile(installer, "major=\"two\" minor=\"1\" revision=\"0\""), kRunning,
       false, L"Error getting version from xml file: "},
      // Numbers a version cannot hold are not taken modulo 256 (2.1.0 and 255.0.0 here).
      {"a version number above 255", versionFile(installer, "major=\"2\" minor=\"257\" revision=\"0\""), kRunning,
       false, L"Invalid minor value 257"},
      {"a negative version number", versionFile(installer, "major=\"-1\" minor=\"0\" revision=\"0\""), kRunning, false,
       L"Invalid major value -1"},
      {"an information address of another host",
       versionFile(installer, "major=\"3\" minor=\"0\" revision=\"0\"", L"https://elsewhere.example/notes"), kRunning,
       true, L"it is dropped."},
      {"no XML", "not xml <", kRunning, false,
       L"Failed to parse XML file, usually do to a xerces exception being thrown.Nimbulark"},
      {"no version file", std::nullopt, kRunning, false,
       L"Failed to parse XML file, usually do to a xerces exception being thrown.Nimbulark"},
  };
  // One manager and one handler serve all the cases. Starts are therefore compared as a
  // difference, and an information address kept from an earlier case would show up in a later one
  // that expects none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.file) m_host->put("/version.xml", *c.file);
    // The host cannot forget a file, so the case without a version file asks for a path that was
    // never put there and gets 404.
    m_manager->setUpdateParameters(c.running, c.file ? m_host->url("/version.xml") : m_host->url("/gone.xml"), 0, L"",
                                   m_session.get());
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    zrtest::LogCapture log(zrGetLogger(L"libclient.UpdateManager"), ZR_LOG_INFO);
    const int startsBefore = m_handler.starts();
    m_manager->checkMandatoryUpdate();
    EXPECT_EQ(m_handler.starts() - startsBefore, c.starts ? 1 : 0);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.line));
    EXPECT_EQ(zrtest::anyLineContains(log.lines(), L"Found mandatory update."), c.starts);
    if (c.starts) {
      EXPECT_EQ(m_manager->getInformationAddress(), c.information);
    }
  }
  // Asked with the logged-in user's id.
  EXPECT_EQ(m_host->targets().front(), "/version.xml?userid=12");
}

// Version 1.0.0 is older than kRunning, so every check ends after reading the version file, and
// the host's target list holds one entry per check.
TEST_F(ZrUpdateManagerTest, ChecksComeOnTheProjectClockEveryPeriodAndWithoutAUserAskPlainly) {
  m_handler.download = false;
  m_host->put("/version.xml", versionFile(m_host->url("/installer"), "major=\"1\" minor=\"0\" revision=\"0\""));
  // Not configured: no check is queued.
  ZrLoginManager nobody;
  AppHandler idle;
  idle.download = false;
  ZrUpdateManager unconfigured(nobody, *ZrDatabaseManager::instance(), false);
  unconfigured.setUpdateHandler(&idle);
  // Asked for with no delay before the manager has an address. The count read near the end is
  // still 0 after the clock has moved 60 + 3600 seconds, which shows that nothing was queued.
  unconfigured.scheduleCheck(0);
  EXPECT_FALSE(unconfigured.isConfigured());

  // The first check is due at 60 seconds. The clock goes to 59, where none may have come, then to
  // 60 for the first check, then kPeriod - 1 seconds further for none again, and one more second
  // for the second check.
  m_manager->scheduleCheck(60);
  m_clock.advance(std::chrono::seconds(59));
  // Waits until a thread is waiting on the manual clock again before the count is read. Otherwise
  // the count could still be 0 merely because the timer thread had not yet looked at the new time.
  EXPECT_TRUE(m_clock.awaitWaiters(1, std::chrono::seconds(60)));
  EXPECT_EQ(m_manager->getCheckCount(), 0u);
  m_clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_manager->getCheckCount() == 1; }, zrtest::kWaitUntilBound));
  m_clock.advance(std::chrono::seconds(kPeriod - 1));
  EXPECT_TRUE(m_clock.awaitWaiters(1, std::chrono::seconds(60)));
  EXPECT_EQ(m_manager->getCheckCount(), 1u);
  m_clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_manager->getCheckCount() == 2; }, zrtest::kWaitUntilBound));
  EXPECT_EQ(m_host->targets(), (std::vector<std::string>{"/version.xml?userid=12", "/version.xml?userid=12"}));
  EXPECT_EQ(unconfigured.getCheckCount(), 0u);

  // Nobody logged in: the address as configured.
  unconfigured.setUpdateParameters(kRunning, m_host->url("/version.xml"), 0, kProduct, nullptr);
  unconfigured.checkMandatoryUpdate();
  EXPECT_EQ(m_host->targets().back(), "/version.xml");
}

TEST_F(ZrUpdateManagerTest, AnAcceptedVerifiedInstallerRunsFromItsPrivateFolderAndTheProcessEnds) {
  const std::string marker = m_dir.path("ran");
  // The installer address carries a query, which the host strips when it looks the file up.
  m_host->put("/version.xml", versionFile(m_host->url("/installer?x=1"), "major=\"2\" minor=\"1\" revision=\"0\"",
                                          m_host->url("/notes.html")));
  m_host->put("/installer", zrtest::signedInstaller(program("good", marker), m_publisher));
  m_handler.anchor = m_anchor;
  // Puts a count of 1 into the store first, so that the 0 expected after the update shows a reset
  // and not just a record that was never written.
  m_handler.incrementUpdateDelayCount();
  ASSERT_EQ(storedDelays(), 1);
  zrtest::LogCapture log(zrGetLogger(L"libclient.UpdateManager"), ZR_LOG_INFO);
  m_manager->checkMandatoryUpdate();

  EXPECT_EQ(ranInstaller(log, marker), "good /QUIET\n");
  EXPECT_EQ(m_exitCodes, std::vector<int>{0});
  ASSERT_EQ(m_handler.asked().size(), 1u);
  EXPECT_EQ(m_handler.asked()[0].version, L"2.1.0");
  EXPECT_EQ(m_handler.asked()[0].information, m_host->url("/notes.html"));
  EXPECT_FALSE(m_handler.asked()[0].forced);
  EXPECT_EQ(storedDelays(), 0);
  // The installer under its fixed name in the owner-only folder, started
  // with an argument vector.
  const std::string folder = zr::toSystemPath(m_manager->getTempPath());
  // The folder's last part is "/NKM" followed by six more characters: 4 + 6 = 10 from the end.
  EXPECT_EQ(folder.rfind("/NKM"), folder.size() - 10);
  // The mask removes the file type and keeps the permission and special bits, so a set-user-id or
  // sticky bit would fail the comparison as well.
  EXPECT_EQ(modeOf(folder) & 07777, 0700u);
  EXPECT_EQ(modeOf(folder + "/installer") & 07777, 0700u);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Executing: " + zr::fromSystemPath(folder) + L"/installer /QUIET"));
}

TEST_F(ZrUpdateManagerTest, RefusalsAreCountedAndTheFourthPromptIsForced) {
  const std::string marker = m_dir.path("ran");
  m_host->put("/version.xml", versionFile(m_host->url("/installer")));
  m_host->put("/installer", zrtest::signedInstaller(program("good", marker), m_publisher));
  m_handler.anchor = m_anchor;
  m_handler.prompt = AppHandler::Prompt::kAskUser;
  zrtest::LogCapture log(zrGetLogger(L"libclient.UpdateHandler"), ZR_LOG_INFO);
  for (size_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    // With kAskUser the check blocks until it is answered, so it runs on its own thread while the
    // test's thread plays the user. It is joined before the log, the count or the next round is
    // looked at.
    std::thread check([&] { m_manager->checkMandatoryUpdate(); });
    // The application answers from its own thread while the check waits.
    EXPECT_TRUE(zrtest::waitUntil([&] { return m_handler.asked().size() == round; }, zrtest::kWaitUntilBound));
    m_handler.setUserResponse(false);
    check.join();
    // Rounds 1 to 3 ask with counts of 0 to 2 stored and are not forced; round 4 finds 3 refusals
    // and is. The refusal of the forced prompt is counted too, so the stored number ends at 4.
    EXPECT_EQ(m_handler.asked().back().forced, round > 3);
    EXPECT_EQ(storedDelays(), round);
  }
  // Three ordinary refusals and one forced refusal are logged with different texts, which together
  // account for the four rounds.
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"user rejected update.  Number of delayed attempts = "), 3u);
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"user rejected forced update."), 1u);
  EXPECT_TRUE(m_exitCodes.empty());
  EXPECT_FALSE(zrtest::exists(marker));
}

TEST_F(ZrUpdateManagerTest, UntrustedInstallersNeverRunAndASwappedFileChangesNothing) {
  // Has the publisher's name and issuer but a different key, so only the anchor can tell it from
  // the real signer.
  const zrtest::TestCertFiles other = zrtest::issueSigningCert(m_ca, m_dir.path(), "other", kPublisher);
  // This case uses the certificate itself as its anchor, which leaves the dates as the reason for
  // the refusal.
  const zrtest::TestCertFiles expired =
      zrtest::issueSigningCert(m_ca, m_dir.path(), "expired", kPublisher, -2 * kDay, -kDay);
  const zrtest::TestCertFiles revoked = zrtest::issueSigningCert(m_ca, m_dir.path(), "revoked", kPublisher);
  const std::string crl = zrtest::issueRevocationList(m_ca, {revoked.cert}, m_dir.path(), "ca");
  // The revocation list comes from the authority, so checking it needs the authority's
  // certificate. The anchor file therefore holds the signer's certificate followed by the
  // issuer's.
  const std::string revokedChain = m_dir.path("revoked-chain.pem");
  zrtest::writeFile(revokedChain, zrtest::readFile(revoked.cert) + zrtest::readFile(m_ca.cert));
  // Leads to the same server and port as the version file, and only the host's name differs. The
  // next address differs only in its scheme. Both must be refused from the text of the address.
  const std::wstring localhost = L"https://localhost:" + std::to_wstring(m_host->port()) + L"/installer";
  const std::wstring plain = L"http://127.0.0.1:" + std::to_wstring(m_host->port()) + L"/installer";

  // kBase uses a plain ZrUpdateHandler. kBasePrompt verifies the signature as the application does
  // but leaves the prompt to the base class. kApplication verifies and accepts at once.
  enum class Kind { kApplication, kBase, kBasePrompt };
  struct Case {
    const char* label;
    zrtest::TestCertFiles signer;
    ZrSignTrust::Anchor anchor;
    Kind kind;
    std::wstring address;  // empty: the host's own https address
    bool cutShort;
    bool swap;
    // What the run wrote, empty when nothing ran.
    std::string ran;
    std::wstring line;
  };
  // All but the last case must run nothing. The last one uses a good signer and address and does
  // run, which shows that the setup shared by the refused cases is able to start an installer.
  const std::vector<Case> cases = {
      {"the base handler", m_publisher, m_anchor, Kind::kBase, L"", false, false, "",
       L"handleDownloadComplete: isVerified returned false."},
      {"the base prompt", m_publisher, m_anchor, Kind::kBasePrompt, L"", false, false, "",
       L"handleDownloadComplete: user rejected update."},
      {"another key", other, m_anchor, Kind::kApplication, L"", false, false, "", L"isVerified returned false."},
      {"an expired certificate",
       expired,
       {expired.cert, ""},
       Kind::kApplication,
       L"",
       false,
       false,
       "",
       L"isVerified returned false."},
      {"a revoked certificate",
       revoked,
       {revokedChain, crl},
       Kind::kApplication,
       L"",
       false,
       false,
       "",
       L"isVerified returned false."},
      {"a file cut short", m_publisher, m_anchor, Kind::kApplication, L"", true, false, "",
       L"isVerified returned false."},
      {"a plain http address", m_publisher, m_anchor, Kind::kApplication, plain, false, false, "",
       L"downloadFile: refused http://127.0.0.1:"},
      {"another host", m_publisher, m_anchor, Kind::kApplication, localhost, false, false, "",
       L"downloadFile: refused https://localhost:"},
      {"a file swapped after the check", m_publisher, m_anchor, Kind::kApplication, L"", false, true, "good /QUIET\n",
       L"execCmdLine pid = "},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own marker file, so output from one run cannot be taken for another's.
    const std::string marker = m_dir.path("ran-" + std::to_string(index++));
    const std::string signedProgram = zrtest::signedInstaller(program("good", marker), c.signer);
    // Removing three bytes from the end damages the trailer's magic, which is the last thing
    // signedInstaller writes.
    m_host->put("/installer", c.cutShort ? signedProgram.substr(0, signedProgram.size() - 3) : signedProgram);
    m_host->put("/version.xml", versionFile(c.address.empty() ? m_host->url("/installer") : c.address));
    AppHandler handler;
    handler.anchor = c.anchor;
    handler.verifyWithSignature = c.kind != Kind::kBase;
    handler.prompt = c.kind == Kind::kBasePrompt ? AppHandler::Prompt::kBase : AppHandler::Prompt::kAcceptAtOnce;
    const std::string swapped = m_dir.path("swapped");
    if (c.swap) {
      // The replacement is executable and unsigned, and rename puts it under the installer's name
      // without altering the contents of the file already there. Starting whatever the name now
      // leads to would write "swapped /QUIET"; the case expects "good /QUIET". The hook refers to
      // variables of this round, so it must not outlive it.
      handler.beforePrompt = [&] {
        zrtest::writeFile(swapped, program("swapped", marker));
        ::chmod(swapped.c_str(), 0700);
        EXPECT_EQ(::rename(swapped.c_str(), (zr::toSystemPath(m_manager->getTempPath()) + "/installer").c_str()), 0);
      };
    }
    ZrUpdateHandler base;
    ZrUpdateHandler& used = c.kind == Kind::kBase ? base : handler;
    useHandler(used);
    m_exitCodes.clear();
    // The host lives through all the cases, so the requests of this one are counted from here.
    const size_t installerRequests = m_host->requestsFor("/installer");
    // The expected line may come from the manager or from the handler, so both loggers are
    // captured and their lines joined before the search. The process id is looked up in the
    // manager's lines.
    zrtest::LogCapture managerLog(zrGetLogger(L"libclient.UpdateManager"), ZR_LOG_INFO);
    zrtest::LogCapture handlerLog(zrGetLogger(L"libclient.UpdateHandler"), ZR_LOG_INFO);
    m_manager->checkMandatoryUpdate();

    std::vector<std::wstring> lines = managerLog.lines();
    const std::vector<std::wstring> handled = handlerLog.lines();
    lines.insert(lines.end(), handled.begin(), handled.end());
    EXPECT_TRUE(zrtest::anyLineContains(lines, c.line));
    if (c.ran.empty()) {
      EXPECT_FALSE(zrtest::anyLineContains(lines, L"execCmdLine pid = "));
      EXPECT_TRUE(m_exitCodes.empty());
      EXPECT_FALSE(zrtest::exists(marker));
    } else {
      EXPECT_EQ(ranInstaller(managerLog, marker), c.ran);
      EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    }
    // A refused address is never asked for.
    EXPECT_EQ(m_host->requestsFor("/installer") - installerRequests, c.address.empty() ? 1u : 0u);
    EXPECT_EQ(handler.downloadFailures(), c.address.empty() ? 0 : 1);
    // The manager still points to a handler local to this round, so it is given the fixture's
    // handler back before that one is destroyed.
    useHandler(m_handler);
  }
}

// The version file asks for 1.2.3 and the configuration says 1.0.7, so an update is due. It must
// show as an announcement alone, with neither a call to startUpdate nor a request for the
// installer.
TEST_F(ZrUpdateManagerTest, APackageManagedProgramOnlyAnnouncesItsUpdate) {
  m_host->put("/version.xml", "<v><product name=\"Nimbulark\"><exec path=\"" +
                                  zr::toStandardUtf8(m_host->url("/installer")) +
                                  "\"/><version type=\"latest_required\" major=\"1\" minor=\"2\" revision=\"3\"/>"
                                  "</product></v>");
  // Xerces has to be initialised before a parser is built on it.
  zrInitXerces();
  ZrXmlFileParser<ZrConfigElement> parser;
  m_manager->configure(parser.parseString(L"<c><update_manager version_info_xml_path=\"" + m_host->url("/version.xml") +
                                          L"\" update_check_period=\"600\" package_managed=\"true\">"
                                          L"<product_version major=\"1\" minor=\"0\" revision=\"7\"/>"
                                          L"</update_manager></c>"));
  EXPECT_TRUE(m_manager->isPackageManaged());
  EXPECT_EQ(m_manager->getCheckPeriod(), 600u);
  EXPECT_EQ(m_manager->getCurrentVersion(), ZrVersion(1, 0, 7, 122879, 0));
  m_manager->checkMandatoryUpdate();
  EXPECT_EQ(m_handler.announced(), std::vector<std::wstring>{L"1.2.3"});
  EXPECT_EQ(m_handler.starts(), 0);
  EXPECT_EQ(m_host->requestsFor("/installer"), 0u);

  // Where the flag is not set, the program's place decides.
  struct Place {
    std::string path;
    bool packaged;
  };
  // Lying below /usr is not enough, since /usr/local does not count, and a path in /usr/bin must
  // lead to a program that exists. The first entry relies on the test machine having /usr/bin/env.
  const std::vector<Place> places = {
      {"/usr/bin/env", true},
      {zrRunningProgramPath(), false},
      {"/usr/local/bin/nimbulark", false},
      {"/usr/bin/no-such-program", false},
  };
  for (const Place& p : places) EXPECT_EQ(zrIsPackageManagedProgram(p.path), p.packaged) << p.path;
}

TEST_F(ZrUpdateManagerTest, DownloadsReplaceWhatStandsUnderTheirNameAndNeverGoElsewhere) {
  m_host->put("/installer", "fresh");
  // Asking for the path is enough to have the folder made: the link below is put into it before
  // any download has run.
  const std::string folder = zr::toSystemPath(m_manager->getTempPath());
  ASSERT_FALSE(folder.empty());
  const std::string outside = m_dir.path("outside");
  zrtest::writeFile(outside, "keep");
  // Opening the fixed name for writing would follow this link and overwrite "keep" in the outside
  // file. The download must put a regular file in the link's place.
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/installer").c_str()), 0);
  ZrDownloadedFile file;
  ASSERT_TRUE(m_manager->downloadFile(m_host->url("/installer"), ZrUpdateManager::kInstallerFileName,
                                      ZrUpdateManager::kInstallerFileMode, file, nullptr));
  EXPECT_EQ(zrtest::readFile(outside), "keep");
  EXPECT_TRUE(S_ISREG(modeOf(folder + "/installer")));
  EXPECT_EQ(zrtest::readFile(folder + "/installer"), "fresh");
  // Only fixed plain names.
  EXPECT_FALSE(m_manager->downloadFile(m_host->url("/installer"), L"../escaped", 0600, file, nullptr));
  EXPECT_FALSE(zrtest::exists(m_dir.path("escaped")));

  // No private folder, no download: never into the working folder.
  ZrLoginManager nobody;
  ZrUpdateManager homeless(nobody, *ZrDatabaseManager::instance(), false);
  // A second manager is needed because the fixture's already has its private folder. This one
  // first asks for a folder after TMPDIR has been changed.
  homeless.setUpdateParameters(kRunning, m_host->url("/version.xml"), 0, kProduct, nullptr);
  const char* tmp = std::getenv("TMPDIR");
  // Copied because a later setenv may invalidate the text getenv returned. Afterwards the pointer
  // is compared with null alone, to tell an unset variable from one that was set.
  const std::string saved = tmp != nullptr ? tmp : "";
  ::setenv("TMPDIR", m_dir.path("no-such-folder").c_str(), 1);
  EXPECT_TRUE(homeless.getTempPath().empty());
  EXPECT_FALSE(
      homeless.downloadFile(m_host->url("/installer"), ZrUpdateManager::kInstallerFileName, 0600, file, nullptr));
  if (tmp != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // A relative name, so this looks in the working folder of the test program.
  EXPECT_FALSE(zrtest::exists("installer"));
}

TEST_F(ZrUpdateManagerTest, ASessionReplacedWhileACheckUsesItIsNeverUsedAfterward) {
  // The client clears the session and then frees it: a check counting a
  // refusal meanwhile must be over by the time the clear returns.
  HeldVolume volume;
  // Declared after the volume it uses, so it is destroyed before it.
  ZrDatastoreSession held(&volume, &m_pool);
  held.open(zrlocalvolumetest::superUser());
  m_handler.setSession(&held);
  volume.hold();
  std::thread check([&] { m_handler.incrementUpdateDelayCount(); });
  // From here on the handler is known to be in the middle of a read on the session that is about
  // to be cleared.
  volume.awaitHeldRead();

  ZrCountdown clearing(1);
  // Neither starting value is one the test expects, so a client thread that never stored its
  // readings would fail the comparison.
  int insideWhenCleared = -1;
  int callsWhenCleared = -1;
  // The readings are taken on the clearing thread straight after setSession returns, which is the
  // moment from which the client could free the session. The countdown shows that this thread is
  // running before the read is released.
  std::thread client([&] {
    clearing.decrement();
    m_handler.setSession(nullptr);
    insideWhenCleared = volume.inside();
    callsWhenCleared = volume.calls();
  });
  clearing.wait();
  // Nothing would end the held read without this, and a clear that waits for the check would then
  // never return.
  volume.release();
  client.join();
  check.join();
  // The read and the save came before the clear returned; nothing after it.
  EXPECT_EQ(insideWhenCleared, 0);
  // One blocking read that found nothing and one save of the new count. A smaller number would
  // mean that the clear returned while the check still had its save to make.
  EXPECT_EQ(callsWhenCleared, 2);
  EXPECT_EQ(volume.calls(), 2);
  // Without a session the three delay count methods still return, with 0 where they give a number,
  // and the volume's call count stays at 2.
  EXPECT_EQ(m_handler.incrementUpdateDelayCount(), 0);
  EXPECT_EQ(m_handler.getUpdateDelayCount(), 0);
  m_handler.resetUpdateDelayCount();
  EXPECT_EQ(volume.calls(), 2);
}

}  // namespace
}  // namespace zrupdatemanager_test
