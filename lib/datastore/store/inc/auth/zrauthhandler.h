#pragma once
// ZrAuthHandler: the interface of an authentication back end, one per
// domain, registered with ZrAuthManager. It checks credentials and keeps the
// domain's user and organization records. The manager calls it with its
// read lock held, so an implementation must not register handlers from
// inside these operations; it must be safe to call from several threads.
//
// Lookups hand a found record to the caller, who owns it; every operation
// reports failure by its result or by throwing a ZrException.

#include <cstdint>
#include <memory>
#include <string>

class ZrAuthToken;
struct ZrAuthenticationData;
class ZrOrganization;
class ZrUser;

class ZrAuthHandler {
 public:
  // Result codes of authenticate.
  static constexpr int kAuthSuccess = 0;
  static constexpr int kAuthUserNotFound = 1;
  static constexpr int kAuthIncorrectHash = 2;
  static constexpr int kAuthRefused = 3;
  static constexpr int kAuthError = 4;
  static constexpr int kAuthSecondaryAddressRefused = 7;

  ZrAuthHandler() = default;
  ZrAuthHandler(const ZrAuthHandler&) = delete;
  ZrAuthHandler& operator=(const ZrAuthHandler&) = delete;
  virtual ~ZrAuthHandler() = default;

  // Checks the credentials; fills the token on success (result 0).
  virtual int authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token) = 0;
  // True when the user is known; the record, when handed back, goes to user.
  virtual bool getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) = 0;
  virtual bool getUserById(int32_t id, std::unique_ptr<ZrUser>& user) = 0;
  virtual bool getOrganizationById(int32_t id, std::unique_ptr<ZrOrganization>& organization) = 0;
  virtual bool getUserByDisplayName(const std::wstring& displayName, std::unique_ptr<ZrUser>& user) = 0;
  // True when the user was created; the handler may assign its id.
  virtual bool createUser(ZrUser& user) = 0;
  virtual bool updateUser(ZrUser& user) = 0;
  // removeObjects also removes the objects the user owns.
  virtual bool deleteUser(ZrUser& user, bool removeObjects) = 0;
  virtual bool createOrganization(ZrOrganization& organization) = 0;
  virtual bool updateOrganization(ZrOrganization& organization) = 0;
};
