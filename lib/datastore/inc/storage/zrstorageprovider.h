#pragma once
// ZrStorageProvider: the base of the storage providers. A provider holds the
// contents of stored files and names each of them by a storage key, a URL-like
// text whose scheme says which provider holds the bytes ("file://" for the
// local provider). A provider has a registry name and the key prefix it
// accepts (the scheme including "://").
//
// Each provider reports failures in one of two ways, chosen by its
// exceptions-off flag: with the flag clear (the default) a failure is thrown
// as ZrStorageException, with it set the failure is logged and its storage
// status returned.
//
// The key-creation and transaction operations of the providers join this
// interface with the file groups and transactions they work on.
//
// Thread safety: name and scheme are fixed at construction. The exceptions
// flag is set while the provider is configured, before it is shared.

#include <cstdint>
#include <string>

class ZrStorageProvider {
 public:
  ZrStorageProvider(std::wstring name, std::wstring scheme) : m_name(std::move(name)), m_scheme(std::move(scheme)) {}
  virtual ~ZrStorageProvider() = default;
  ZrStorageProvider(const ZrStorageProvider&) = delete;
  ZrStorageProvider& operator=(const ZrStorageProvider&) = delete;

  // Whether the key's text up to and including its first "://" equals the
  // scheme exactly (case-sensitive). A key without "://" is compared by its
  // first two characters, so no provider with a real scheme accepts it.
  virtual bool acceptKey(const std::wstring& key) const;
  // Deletes the contents stored under the key: 0, 3 when nothing is stored
  // under it, another storage status on failure (see ZrStorageException).
  virtual int32_t remove(const std::wstring& key) = 0;
  // Failures are thrown when enable is set, else logged and returned.
  virtual void setExceptions(bool enable) { m_exceptionsOff = !enable; }

  bool exceptionsOff() const { return m_exceptionsOff; }
  const std::wstring& getName() const { return m_name; }
  const std::wstring& getScheme() const { return m_scheme; }

 private:
  bool m_exceptionsOff = false;
  std::wstring m_name;
  std::wstring m_scheme;
};
