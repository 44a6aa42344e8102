#include "credentials/zrauthinfoimpl.h"

#include <string.h>

#include <memory>

#include "record/zrcontigbuf.h"

namespace {

// Overwrites the characters of a secret text before it is dropped.
void wipeSecretText(std::wstring& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size() * sizeof(wchar_t));
  text.clear();
}

// A copy of the value in a buffer nobody else holds.
ZrValue privateCopyOfHash(const ZrValue& hash) {
  ZrValue copy(hash);
  copy.makeCompact();
  return copy;
}

}  // namespace

namespace ZRIMPL {

ZrAuthInfoImpl::ZrAuthInfoImpl() = default;

ZrAuthInfoImpl::ZrAuthInfoImpl(const ZrAuthInfoImpl& other)
    : ZR::ZrAuthInfo(other),
      m_domain(other.m_domain),
      m_userName(other.m_userName),
      m_password(other.m_password),
      m_passwordHash(other.m_passwordHash) {}

ZrAuthInfoImpl& ZrAuthInfoImpl::operator=(const ZrAuthInfoImpl& other) {
  if (this == &other) return *this;
  m_domain = other.m_domain;
  m_userName = other.m_userName;
  setPassword(other.m_password.c_str());
  wipePasswordHash();
  m_passwordHash = other.m_passwordHash;
  return *this;
}

ZrAuthInfoImpl::~ZrAuthInfoImpl() {
  wipePassword();
  wipePasswordHash();
}

void ZrAuthInfoImpl::setDomain(const wchar_t* domain) { m_domain = domain ? domain : L""; }

void ZrAuthInfoImpl::setUserName(const wchar_t* userName) { m_userName = userName ? userName : L""; }

void ZrAuthInfoImpl::setPassword(const wchar_t* password) {
  // The new text may be the stored one (or part of it): copy it first.
  std::wstring next(password ? password : L"");
  wipePassword();
  m_password.swap(next);
}

void ZrAuthInfoImpl::getPasswordHash(ZrValue& hash) { hash = m_passwordHash; }

void ZrAuthInfoImpl::setPasswordHash(const ZrValue& hash) {
  ZrValue next = hash.isEmpty() ? ZrValue() : privateCopyOfHash(hash);
  wipePasswordHash();
  m_passwordHash = std::move(next);
}

void ZrAuthInfoImpl::wipePassword() { wipeSecretText(m_password); }

void ZrAuthInfoImpl::wipePasswordHash() {
  // A buffer that a caller's value still shares is theirs too: only a buffer
  // held here alone is overwritten.
  const std::shared_ptr<ZrContigBuf>& buffer = m_passwordHash.buffer();
  if (buffer && buffer.use_count() == 1 && buffer->size() > 0) explicit_bzero(buffer->data(), buffer->size());
  m_passwordHash = ZrValue();
}

}  // namespace ZRIMPL
