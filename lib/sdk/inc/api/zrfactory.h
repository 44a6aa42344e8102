#pragma once
// ZR::ZrFactory: the only way a host creates the client library's objects.
// Every creator returns a new object that the caller owns and deletes
// through its virtual destructor. The class has no instances. Any thread.

namespace ZR {

class ZrAuthInfo;
class ZrClient;
class ZrFsSyncModule;
class ZrManualAuthHandler;
class ZrSession;
class ZrThreadNotificationHelper;
class ZrThreadNotificationPolicy;

class ZrFactory {
 public:
  ZrFactory() = delete;
  ZrFactory& operator=(const ZrFactory&) { return *this; }

  // Null when the policy is not one of the library's own task policies.
  static ZrClient* createClient(ZrThreadNotificationPolicy* policy);
  // A session for the logged-in user; null as createClient.
  static ZrSession* createSession(ZrThreadNotificationPolicy* policy);
  // Empty credentials.
  static ZrAuthInfo* createAuthInfo();
  static ZrManualAuthHandler* createManualAuthHandler();
  // Notifications run on the default pool (made single-threaded).
  static ZrThreadNotificationPolicy* createBackgroundNotificationPolicy();
  // Notifications run when the host calls processNotifications; the policy
  // owns the helper (which may be null).
  static ZrThreadNotificationPolicy* createManualNotificationPolicy(ZrThreadNotificationHelper* helper);
  // A manual policy whose helper re-arms itself on the calling thread; the
  // three arguments are accepted and not used.
  static ZrThreadNotificationPolicy* createOnDemandNotificationPolicy(unsigned long threadId, void* window,
                                                                      unsigned int message);
  // Every call makes a new module, which becomes the process-wide instance.
  static ZrFsSyncModule* createFsSyncModule();
};

}  // namespace ZR
