#include "clientsession/zrsessionimpl.h"

#include <vector>

#include "api/zrrecord.h"
#include "crypto/zrhash.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "notify/zrtasknotificationpolicy.h"
#include "protocol/zrprotocolmanager.h"
#include "session/zrdatastoresession.h"
#include "volume/zrvolume.h"

namespace ZRIMPL {

namespace {

// The digest algorithm when no protocol manager says otherwise (MD5).
constexpr int kSessionDefaultHashAlgorithm = 2;
constexpr wchar_t kSessionHexDigits[] = L"0123456789ABCDEF";
// The longest digest any algorithm gives.
constexpr size_t kSessionMaxDigestBytes = 64;

// The token a session of the client library opens the local replica with:
// the logged-in user, with the super-user role, since the replica belongs
// to this client alone.
ZrAuthToken sessionToken(int32_t userId, const std::wstring& displayName) {
  ZrAuthToken token;
  token.setAgentName(ZrSessionImpl::kAgentName);
  token.setUserId(userId < 0 ? 0 : userId);
  token.setDisplayName(displayName);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

ZrDsId workingPathOfBucket(int32_t bucketId) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucketId);
  return path;
}

}  // namespace

ZrSessionImpl::ZrSessionImpl(ZrTaskNotificationPolicy* policy) : m_policy(policy) {
  ZrLoginManager* logins = ZrLoginManager::instance();
  m_userName = logins->getUserName();
  m_displayName = logins->getDisplayName();
  m_userId = logins->getUserId();
  m_session = std::make_unique<::ZrDatastoreSession>(policy != nullptr ? policy->getTaskManager() : nullptr,
                                                     workingPathOfBucket(logins->getBucketId()));
  m_session->open(sessionToken(m_userId, m_displayName));
}

ZrSessionImpl::ZrSessionImpl(::ZrTaskManager* taskManager, int32_t bucketId) : m_policy(nullptr) {
  const int32_t bucket = bucketId == kLoggedInUserBucket ? ZrLoginManager::instance()->getBucketId() : bucketId;
  m_session = std::make_unique<::ZrDatastoreSession>(taskManager, workingPathOfBucket(bucket));
  m_session->setBucketId(bucket);
  m_session->open(sessionToken(ZrLoginManager::instance()->getUserId(), std::wstring()));
}

ZrSessionImpl::~ZrSessionImpl() {
  if (m_session) m_session->close();
}

::ZrDatastoreSession* ZrSessionImpl::getDatastoreSession() { return m_session.get(); }

int ZrSessionImpl::saveRecord(ZR::ZrRecord* record) { return record != nullptr ? record->commit() : 1; }

bool ZrSessionImpl::removeRecord(const wchar_t* path) {
  if (path == nullptr) return true;
  try {
    return m_session->removeRecord(ZrDsId(path)) != ZrVolume::OK;
  } catch (const ZrException&) {
    // A text that is no datastore id removes nothing.
    return true;
  }
}

ZR::ZrThreadNotificationPolicy* ZrSessionImpl::getNotificationPolicy() { return m_policy; }

std::wstring ZrSessionImpl::hashWithPassword(const wchar_t* text) {
  std::vector<uint8_t> hash;
  ZrLoginManager::instance()->getPasswordHash(hash);
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  const int algorithm = protocol != nullptr ? protocol->getHashAlgorithm() : kSessionDefaultHashAlgorithm;
  return digestWithPasswordHash(text != nullptr ? std::wstring(text) : std::wstring(), hash.data(), hash.size(),
                                algorithm);
}

std::wstring ZrSessionImpl::digestWithPasswordHash(const std::wstring& text, const uint8_t* hash, size_t hashLength,
                                                   int algorithm) {
  // One byte per UTF-16 unit: a character beyond the first plane is two
  // units.
  std::vector<uint8_t> narrowed;
  narrowed.reserve(text.size());
  for (const wchar_t c : text) {
    const auto code = static_cast<uint32_t>(c);
    if (code > 0xFFFF) {
      const uint32_t rest = code - 0x10000;
      narrowed.push_back(static_cast<uint8_t>((0xD800 + (rest >> 10)) & 0xFF));
      narrowed.push_back(static_cast<uint8_t>((0xDC00 + (rest & 0x3FF)) & 0xFF));
    } else {
      narrowed.push_back(static_cast<uint8_t>(code & 0xFF));
    }
  }
  const int size = ZrHash::digestSize(algorithm);
  if (size <= 0 || static_cast<size_t>(size) > kSessionMaxDigestBytes) return std::wstring();
  uint8_t digest[kSessionMaxDigestBytes] = {};
  if (!ZrHash::instance()->digest(algorithm, narrowed.data(), narrowed.size(), hash, hashLength, digest)) {
    return std::wstring();
  }
  std::wstring out;
  out.reserve(static_cast<size_t>(size) * 2);
  for (int i = 0; i < size; ++i) {
    out.push_back(kSessionHexDigits[digest[i] >> 4]);
    out.push_back(kSessionHexDigits[digest[i] & 0xF]);
  }
  return out;
}

const wchar_t* ZrSessionImpl::getUserName() { return m_userName.c_str(); }

const wchar_t* ZrSessionImpl::getDisplayName() { return m_displayName.c_str(); }

int ZrSessionImpl::getUserId() { return m_userId; }

}  // namespace ZRIMPL
