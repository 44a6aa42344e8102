#pragma once
// What the authentication handler's tests share: the datastore of a service
// (a server-mode local volume over a real store, mounted at "/" of a volume
// manager of the given type, with the allocator placing new users on it and
// quota records kept in it), a handler over it with managers of its own,
// users with salted passwords, and the digest a client sends for a login.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/zrauthmanager.h"
#include "authhandler/zrdatastoreauthhandler.h"
#include "authhandler/zruserbootstrap.h"
#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "crypto/zrhash.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrauthenticationdata.h"
#include "login/zrloginmanager.h"
#include "record/zrvalue.h"
#include "services/zrdatastoreallocator.h"
#include "services/zrsessionallocatorservices.h"
#include "session/zrdatastoresession.h"
#include "session/zrsessionquotastore.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "user/zruser.h"
#include "volume/zrquotamanager.h"

namespace zrauthhandlertest {

using zrlocalvolumetest::BdbStore;
using zrlocalvolumetest::SqliteStore;

constexpr uint32_t kVolumeId = 7;
constexpr wchar_t kDomain[] = L"nimbulark.com";
const std::vector<uint8_t> kNonce = {9, 8, 7, 6};

// Puts a store under the process's quota manager for its scope.
class ScopedQuotaStore {
 public:
  explicit ScopedQuotaStore(ZrQuotaManager::RecordStore& store)
      : m_previous(ZrQuotaManager::instance()->getRecordStore()) {
    ZrQuotaManager::instance()->setRecordStore(&store);
  }
  ~ScopedQuotaStore() { ZrQuotaManager::instance()->setRecordStore(m_previous); }
  ScopedQuotaStore(const ScopedQuotaStore&) = delete;
  ScopedQuotaStore& operator=(const ScopedQuotaStore&) = delete;

 private:
  ZrQuotaManager::RecordStore* m_previous;
};

// The service's datastore over a store of the kind.
template <class Store>
class ServiceDatastore {
 public:
  explicit ServiceDatastore(const std::wstring& serverType = ZrVolumeManager::kDefaultServerType) {
    zrtest::prepareTypes();
    zrInitXerces();
    pool.start();
    volumes.configure(m_parser.parseString(L"<config><volume_manager server_type='" + serverType + L"'/></config>"));
    zrlocalvolumetest::openSeeded(rig, store, kVolumeId, true, {});
    volumes.mountVolume(ZrDsId(L"/"), rig.volume.get());
    allocator.setServices(&allocatorServices);
    ZrAuthToken token;
    token.setRoles(ZrAuthToken::kSuperUserRole);
    reader.open(token);
  }
  ~ServiceDatastore() {
    reader.close();
    allocator.setServices(nullptr);
  }
  ServiceDatastore(const ServiceDatastore&) = delete;
  ServiceDatastore& operator=(const ServiceDatastore&) = delete;

  // The object stored at the path, null when there is none.
  std::unique_ptr<ZrDatastoreObject> stored(const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (reader.getObject(object, path) != ZrVolume::OK) return nullptr;
    return object;
  }

  Store store;
  zrlocalvolumetest::VolumeRig rig;
  ZrThreadTaskManager pool{L"AuthHandlerTestPool"};
  ZrVolumeManager volumes{false};
  ZrSessionAllocatorServices allocatorServices{volumes};
  ZrDatastoreAllocator allocator;
  ZrSessionQuotaStore quotaStore{volumes};
  ScopedQuotaStore quota{quotaStore};
  // Reads what the tests check, as a superuser.
  ZrDatastoreSession reader{volumes, &pool};

 private:
  ZrXmlFileParser<ZrConfigElement> m_parser;
};

// A handler of the domain over a service datastore, with an authentication
// manager, a login manager and a bootstrap manager of its own; started.
template <class Store>
class HandlerRig {
 public:
  explicit HandlerRig(const std::wstring& serverType = ZrVolumeManager::kDefaultServerType)
      : data(serverType),
        handler(kDomain,
                ZrDatastoreAuthHandler::Collaborators{&auth, &data.volumes, &logins, &data.allocator, &bootstraps,
                                                      &data.pool},
                false) {
    handler.start();
  }

  // Applies an "auth_handler" element (its attributes as text).
  void configure(const std::wstring& attributes) {
    ZrXmlFileParser<ZrConfigElement> parser;
    handler.configure(parser.parseString(L"<config><auth_handler " + attributes + L"/></config>"));
  }

  ServiceDatastore<Store> data;
  ZrAuthManager auth;
  ZrLoginManager logins;
  ZrUserBootstrapManager bootstraps;
  ZrDatastoreAuthHandler handler;
};

// A user with the primary address, display name and roles, and the salted
// MD5 digest of the password.
inline ZrUser makeUser(const std::wstring& name, const std::wstring& displayName, uint32_t roles,
                       const std::wstring& password) {
  ZrUser user;
  user.setUsername(name);
  user.setDisplayName(displayName);
  user.setRoles(roles);
  std::vector<uint8_t> salt(4);
  ZrHash::instance()->randomFill(salt);
  uint8_t digest[16];
  ZrHash::instance()->digestWithSalt(password, salt, digest);
  user.setPasswordSalt(ZrValue(salt.data(), static_cast<uint32_t>(salt.size())));
  user.setPasswordHash(ZrValue(digest, sizeof digest));
  return user;
}

// What a client sends: H(nonce || H(salt || password)) with the salt the
// handler knows for the name (a made-up one for an unknown name).
inline ZrAuthenticationData loginData(ZrAuthHandler& handler, const std::wstring& name, const std::wstring& password,
                                      int algorithm = ZrHash::kMd5) {
  ZrAuthenticationData data;
  data.userName = name;
  data.domain = kDomain;
  data.nonce = kNonce;
  data.hashAlgorithm = algorithm == ZrHash::kSha1 ? L"SHA1" : L"MD_5";
  std::unique_ptr<ZrUser> user;
  std::vector<uint8_t> salt = {0};
  if (handler.getUserByName(name, user)) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    user->getPasswordSalt().getBinary(bytes, length);
    salt.assign(bytes, bytes + length);
  }
  uint8_t passwordHash[16];
  ZrHash::instance()->digestWithSalt(password, salt, passwordHash);
  data.hash.resize(static_cast<size_t>(ZrHash::digestSize(algorithm)));
  ZrHash::instance()->digest(algorithm, kNonce.data(), kNonce.size(), passwordHash, sizeof passwordHash,
                             data.hash.data());
  return data;
}

}  // namespace zrauthhandlertest
