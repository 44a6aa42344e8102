#pragma once
// ZRIMPL::ZrSessionImpl: the public session object, a wrapper of one core
// datastore session. Made for the logged-in user (the factory's
// createSession, and the client's datastore once it has opened), it copies
// the user's names and id from the login manager and opens the core session
// at the user's working path on the policy's task manager; made for a
// bucket (the views), it only opens a core session at that bucket's working
// path and carries no names, policy or user id (getUserId answers -1).
//
// Thread safety: made and destroyed by one thread; the getters may be
// called from any thread (the values never change); saveRecord and
// removeRecord block on the core session and may be called from any thread
// but the policy's notification thread of a manual policy that must answer
// them.

#include <cstdint>
#include <memory>
#include <string>

#include "api/zrsession.h"

class ZrDatastoreSession;
class ZrTaskManager;

namespace ZRIMPL {

class ZrTaskNotificationPolicy;

class ZrSessionImpl : public ZR::ZrSession {
 public:
  // The user id of a session made for a bucket.
  static constexpr int kNoUserId = -1;
  // The bucket id that names the logged-in user's bucket.
  static constexpr int32_t kLoggedInUserBucket = -1;
  // The agent name of the session's token.
  static constexpr wchar_t kAgentName[] = L"sdk";

  // For the logged-in user; the policy is not owned.
  explicit ZrSessionImpl(ZrTaskNotificationPolicy* policy);
  // For a bucket (kLoggedInUserBucket: the logged-in user's); callbacks go
  // to the task manager (not owned).
  ZrSessionImpl(::ZrTaskManager* taskManager, int32_t bucketId);
  // Closes the core session.
  ~ZrSessionImpl() override;
  ZrSessionImpl(const ZrSessionImpl&) = delete;
  ZrSessionImpl& operator=(const ZrSessionImpl&) = delete;

  ::ZrDatastoreSession* getDatastoreSession() override;
  int saveRecord(ZR::ZrRecord* record) override;
  bool removeRecord(const wchar_t* path) override;
  ZR::ZrThreadNotificationPolicy* getNotificationPolicy() override;
  std::wstring hashWithPassword(const wchar_t* text) override;
  const wchar_t* getUserName() override;
  const wchar_t* getDisplayName() override;
  int getUserId() override;

  // The text's digest as hashWithPassword computes it, for the given stored
  // password hash and algorithm (2 MD5, 3 SHA-1): the text narrowed to the
  // low byte of each UTF-16 unit, followed by the hash; upper-case hex.
  static std::wstring digestWithPasswordHash(const std::wstring& text, const uint8_t* hash, size_t hashLength,
                                             int algorithm);

 private:
  std::unique_ptr<::ZrDatastoreSession> m_session;
  ZrTaskNotificationPolicy* const m_policy;
  std::wstring m_userName;
  std::wstring m_displayName;
  int m_userId = kNoUserId;
};

}  // namespace ZRIMPL
