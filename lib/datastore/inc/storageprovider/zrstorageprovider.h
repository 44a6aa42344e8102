#pragma once
// ZrStorageProvider: the base of the storage providers. A provider holds the
// contents of stored files and names each of them by a storage key, a URL-like
// text whose scheme says which provider holds the bytes ("file://" for the
// local provider). A provider has a registry name and the key prefix it
// accepts (the scheme including "://"). It creates keys for new versions of
// file groups and opens, tests and removes the files behind its keys.
//
// Each provider reports failures in one of two ways, chosen by its
// exceptions-off flag: with the flag clear (the default) a failure is thrown
// as ZrStorageException, with it set the failure is logged and its storage
// status returned.
//
// Thread safety: name and scheme are fixed at construction. The exceptions
// flag is set while the provider is configured, before it is shared (the
// storage manager sets it under its lock). Subclasses guard their own state.

#include <cstdint>
#include <memory>
#include <string>

class ZrDatastoreSession;
class ZrFileGroup;
class ZrURLStorageTxn;

class ZrStorageProvider {
 public:
  ZrStorageProvider(std::wstring name, std::wstring scheme) : m_name(std::move(name)), m_scheme(std::move(scheme)) {}
  virtual ~ZrStorageProvider() = default;
  ZrStorageProvider(const ZrStorageProvider&) = delete;
  ZrStorageProvider& operator=(const ZrStorageProvider&) = delete;

  // A key for a new version of the group, with the provider's storage class
  // for it (empty when the provider keeps none). Default: 11, not
  // supported; nothing changes.
  virtual int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                                   std::wstring& key, std::wstring& storageClass);
  // Whether a file is stored under the key.
  virtual bool exists(const std::wstring& key) = 0;
  // A transaction reading the key's file from the offset. The out pointer
  // owns the transaction; one it already holds is deleted.
  virtual int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) = 0;
  // A transaction writing the key's file; offset 0 starts a new file, any
  // other resumes one of exactly that size. size is -1 when unknown.
  virtual int32_t createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset,
                                 int64_t size, std::unique_ptr<ZrURLStorageTxn>& txn) = 0;
  // Deletes the contents stored under the key: 0, 3 when nothing is stored
  // under it, another storage status on failure (see ZrStorageException).
  virtual int32_t remove(const std::wstring& key) = 0;
  // Whether the key's text up to and including its first "://" equals the
  // scheme exactly (case-sensitive). A key without "://" is compared by its
  // first two characters, so no provider with a real scheme accepts it.
  virtual bool acceptKey(const std::wstring& key) const;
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
