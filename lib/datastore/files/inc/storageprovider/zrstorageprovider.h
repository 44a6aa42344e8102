#pragma once
// ZrStorageProvider: the base of the storage providers. A provider holds the
// contents of stored files and names each of them by a storage key, a URL-like
// text whose scheme says which provider holds the bytes ("file://" for the
// local provider). A provider has a registry name and the key prefix it
// accepts (the scheme including "://"). It creates keys for new files (of a
// file group's version, of a print order, or of a storage class alone) and
// opens, tests and removes the files behind its keys.
//
// Every provider reports a failure one way: it throws ZrStorageException
// with the storage status (logged once, where it is thrown). A status result
// other than 0 is an answer, not a failure: 3 from remove when nothing is
// stored, 7 from a create the storage service matched, 11 from an operation
// a provider does not offer. Transactions follow the same rule (their
// handles throw).
//
// Thread safety: name and scheme are fixed at construction. Subclasses guard
// their own state.

#include <cstdint>
#include <memory>
#include <string>

class ZrDatastoreSession;
class ZrDsId;
class ZrFileGroup;
class ZrFileHash;
class ZrFileInfo;
class ZrURLStorageTxn;

class ZrStorageProvider {
 public:
  ZrStorageProvider(std::wstring name, std::wstring scheme) : m_name(std::move(name)), m_scheme(std::move(scheme)) {}
  virtual ~ZrStorageProvider() = default;
  ZrStorageProvider(const ZrStorageProvider&) = delete;
  ZrStorageProvider& operator=(const ZrStorageProvider&) = delete;

  // In the key operations the session is the one on whose behalf the key is
  // made (may be null); the file hash (may be null) is a signature a
  // provider may send along with the new file; the reference tag is a text
  // the storage service records with the new file (empty when none).

  // A key for a new file in the named storage class, without a file group.
  // Default: 11, not supported; nothing changes.
  virtual int32_t createStorageKey(std::wstring& key, const std::wstring& storageClass,
                                   const std::wstring& referenceTag, const ZrFileHash* fileHash);
  // A key for the file of a photo print order. Default: 11, not supported.
  virtual int32_t createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                                   std::wstring& storageClass);
  // A key for a new version of the group with a reference tag. Default: the
  // group form below, without the tag.
  virtual int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                                   std::wstring& key, std::wstring& storageClass, const std::wstring& referenceTag,
                                   const ZrFileHash* fileHash);
  // A key for a new version of the group, with the provider's storage class
  // for it (empty when the provider keeps none).
  virtual int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                                   std::wstring& key, std::wstring& storageClass, const ZrFileHash* fileHash) = 0;
  // The group form without a file hash.
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass) {
    return createStorageKey(group, versionKey, session, key, storageClass, nullptr);
  }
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
  // Copies the stored data of the source version to a new key for the
  // destination version by the provider's own means (for example by adding
  // a reference): true with the new key and class, false when it cannot.
  // May throw ZrStorageException. Default: false.
  virtual bool replicate(const ZrFileInfo& source, ZrFileGroup& group, const std::wstring& versionKey,
                         ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass);

  const std::wstring& getName() const { return m_name; }
  const std::wstring& getScheme() const { return m_scheme; }

 private:
  std::wstring m_name;
  std::wstring m_scheme;
};
