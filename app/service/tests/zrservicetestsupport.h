#pragma once
// What the tests of the real nimbulark-service binary share: the test user
// its first start creates and the password it prints once; ServiceClient, a
// client on a reactor of its own that trusts the service's CA and opens
// channels on TLS connections to it, logged in with the credentials given;
// and ServiceTestBase, a fixture whose services keep their data below a
// temporary XDG_DATA_HOME.
//
// Thread safety: one test thread uses a client and a fixture; the channels a
// client opens are served on its reactor thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dsid/zrdsid.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "zrserviceprocess.h"

namespace zrtest {

// The user the service's first start creates, and the start of the line
// that shows its password.
inline constexpr char kServiceTestUser[] = "test@nimbulark.test";
inline constexpr char kServicePasswordLine[] = "nimbulark-service test user: ";
// The user domain of the service's default configuration.
inline constexpr wchar_t kServiceDomain[] = L"nimbulark.com";
// The second user and the super user tests add to the configuration
// (addUser), with clear passwords.
inline constexpr wchar_t kOtherUser[] = L"other@nimbulark.test";
inline constexpr char kOtherPassword[] = "other-password-7";
inline constexpr wchar_t kAdminUser[] = L"admin@nimbulark.test";
inline constexpr char kAdminPassword[] = "admin-password-9";
// Registered (1) and super user (4).
inline constexpr char kAdminRoles[] = "5";

// A user's bucket, and the record leaf below it.
ZrDsId bucketPath(int32_t bucket);
ZrDsId recordPath(int32_t bucket, const std::wstring& leaf);

// The password of the first start's line "... test user: NAME password: PW"
// in out; "" when there is none for the test user.
std::string printedPassword(const std::string& out);

class ServiceClient {
 public:
  explicit ServiceClient(const std::string& caFile);
  // Stops the manager and waits until its connections are gone.
  ~ServiceClient();
  // The same, early: channels of the caller's own (a remote volume's) may
  // then be destroyed, since no connection's teardown can still reach them.
  void stopConnections();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // A new plain message channel asking the service for a connection with
  // the logins' credentials; the login runs as the connection opens.
  void connect(uint16_t port, ScriptedLogins& logins);
  // Attaches channel (a client end naming the server channel type it
  // wants) to a connection of its own, logged in with the logins'
  // credentials, and asks the service for its peer channel. The client
  // keeps the channel until its manager is gone.
  template <class Channel>
  Channel& open(uint16_t port, ScriptedLogins& logins, std::unique_ptr<Channel> channel) {
    Channel& opened = *channel;
    attach(port, logins, std::move(channel));
    return opened;
  }

  // A login handler that lives as long as the client: a connection may
  // still ask it while the manager stops.
  ScriptedLogins& newLogins();

  size_t connectionCount();
  // The last channel's connection (empty when it has none).
  ZrConnectionRef lastConnection();
  // The last channel's connection, when it has logged in: the user id the
  // service gave it; -1 otherwise.
  int32_t loggedInUserId();
  ZrConnectionManager& manager() { return *m_manager; }

 private:
  void attach(uint16_t port, ScriptedLogins& logins, std::unique_ptr<ZrMessageChannel> channel);

  // Channels live until the manager is gone: a teardown may still be
  // closing one.
  std::vector<std::unique_ptr<ZrMessageChannel>> m_channels;
  std::vector<std::unique_ptr<ScriptedLogins>> m_logins;
  ReactorThread m_reactor;
  std::unique_ptr<ZrConnectionManager> m_manager;
  bool m_stopped = false;
};

// Registers the object types and starts the protocol a client of the
// service needs (once per process is enough; again does no harm).
void prepareServiceClients();

class ServiceTestBase : public ::testing::Test {
 protected:
  // The object types and the protocol a client of the service needs.
  static void SetUpTestSuite();

  // The default data folder of the fixture's services, or a file below it
  // (name starting with "/").
  std::string data(const std::string& name = "") const { return m_home.path("nimbulark-service" + name); }
  // The service's environment: its data home below the test's folder, and
  // the sanitizer settings it runs with.
  std::map<std::string, std::string> env() const;
  // Starts the service on a free TLS port in the default data folder and
  // waits until it is ready.
  void startService(ServiceProcess& service);
  // The same on a TLS port below the range the kernel hands out for port 0
  // and outgoing connections, so that no other process takes it while the
  // service is down between a stop and a restart on that port; a port some
  // other process listens on already is traded for another. output (when
  // given) gets the standard output of every run this took: only the first
  // start shows the test user's password.
  void startServiceOnSparePort(ServiceProcess& service, std::string* output = nullptr);
  // SIGTERM; expects the service to end on its own with status 0.
  static void expectCleanStop(ServiceProcess& service);
  // Starts the service once (it writes its configuration and makes the
  // test user), stops it, and adds kOtherUser and the super user kAdminUser
  // to the configuration; password gets the test user's printed password.
  // The test starts the service again as it needs it.
  void configureWithOtherAndAdmin(ServiceProcess& service, std::string& password);
  // Adds a user with a clear password (and the roles given, "" for the
  // default ones; display names are unique) to the configuration the
  // fixture's services have written; it serves them from their next start.
  void addUser(const std::wstring& user, const std::string& password, const std::string& roles = "",
               const std::string& displayName = "Other User") const;
  // Turns on the wipe status end point (on a free port) in the
  // configuration the fixture's services have written, from their next
  // start.
  void enableWipeStatus() const;
  // Sets update_port="0" in the service's configuration (the update host on
  // a free port from the next start).
  void enableUpdateHost() const;
  // Puts the volume on Berkeley DB (in "volume-bdb") in the configuration
  // the fixture's services have written, from their next start.
  void useBerkeleyDb() const;
  // env() for a service on Berkeley DB: Berkeley DB 5.3 keeps the record of
  // a committed transaction of a multiversion database in a private
  // environment when the environment closes (344 bytes, allocated by
  // __txn_begin), so the leak check of a sanitizer build is off for it. (A
  // suppression file would do it more narrowly, but LeakSanitizer's
  // suppressions make the service's reactor thread, with its 250 KB stack,
  // overflow in AddressSanitizer's string interceptors.)
  std::map<std::string, std::string> berkeleyDbEnv() const;

  TempDir m_home;
};

}  // namespace zrtest
