#pragma once
// ZR::ZrSession: the logged-in user's session with the core, handed to the host
// through ZrSessionListener::sessionCreated and to every module's start. It
// saves and removes records, gives the core's datastore session to the
// library's modules and names the notification policy its notices use.
//
// The texts of getUserName and getDisplayName point into the session.

#include <string>

class ZrDatastoreSession;

namespace ZR {

class ZrRecord;
class ZrThreadNotificationPolicy;

class ZrSession {
 public:
  ZrSession() = default;
  ZrSession(const ZrSession&) = default;
  ZrSession& operator=(const ZrSession&) = default;
  virtual ~ZrSession() = default;

  virtual ::ZrDatastoreSession* getDatastoreSession() = 0;
  // The record's commit result.
  virtual int saveRecord(ZrRecord* record) = 0;
  // True when the removal failed.
  virtual bool removeRecord(const wchar_t* path) = 0;
  virtual ZrThreadNotificationPolicy* getNotificationPolicy() = 0;
  // The digest of the text with the user's password.
  virtual std::wstring hashWithPassword(const wchar_t* text) = 0;
  virtual const wchar_t* getUserName() = 0;
  virtual const wchar_t* getDisplayName() = 0;
  virtual int getUserId() = 0;
};

}  // namespace ZR
