#pragma once
// ZrStorageServiceProvider: the storage provider whose keys are the URLs of
// files in the HTTP storage service. A new file version gets a storage class
// ("image-variant" for a version key beginning "jpg", "basic-file" otherwise,
// "prints" for print orders), the service creates the file in that class's
// base URL and the file's URL becomes the key. Transactions on a key go
// through URL handles, so the HTTP URL device moves the bytes; a replica
// into another file group is a new reference to the same stored contents
// instead of a copy.
//
// Keys are https URLs; http keys are accepted, and http spoken to the
// service, only when the provider was built with ZrPlainHttp::kAllowed.
// Certificates are verified against the CA file it was given (libcurl's
// store when empty). The creates return 0 for a new file and 7 when the
// service already held the same contents; the key is the file's URL in
// both cases.
//
// Failures inside an operation are thrown as ZrStorageException (logged
// where they are raised), as by every provider.
//
// Thread safety: any thread. The connector pool hands out connectors under
// its own lock, each connector serialises its requests, and the class map is
// only read after construction.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "storageprovider/zrstorageprovider.h"
#include "url/zrstorageserviceconnector.h"
#include "url/zrstorageserviceconnectorpool.h"
#include "url/zrurl.h"

class ZrStorageException;

class ZrStorageServiceProvider : public ZrStorageProvider {
 public:
  static constexpr wchar_t kName[] = L"pellucrow-storage-service";
  static constexpr wchar_t kSecureScheme[] = L"https://";
  static constexpr wchar_t kPlainScheme[] = L"http://";
  static constexpr wchar_t kPrintsClass[] = L"prints";
  static constexpr wchar_t kImageVariantClass[] = L"image-variant";
  static constexpr wchar_t kBasicFileClass[] = L"basic-file";
  // Version keys beginning with this are image variants.
  static constexpr wchar_t kImageVariantKeyStart[] = L"jpg";

  using ClassMap = std::map<std::wstring, ZrURL>;

  // Reads a file hash's digest bytes and algorithm name into a create's
  // signature; false when the hash gives none. File hashes stand above the
  // providers, so the core's start-up installs the reader; without one,
  // creates send no signature.
  using SignatureReader = bool (*)(const ZrFileHash& hash, ZrStorageServiceSignature& signature);
  static void setSignatureReader(SignatureReader reader);

  // What a provider is built from: its storage classes, the size of its
  // connector pool, and what each connector sends and trusts.
  struct Settings {
    ClassMap classes;
    uint32_t connectors = ZrStorageServiceConnectorPool::kDefaultConfiguredCount;
    std::string userAgent;
    std::string caFile;
    ZrPlainHttp plainHttp = ZrPlainHttp::kRefused;
  };

  // Builds the connector pool; throws ZrStorageException when a connector
  // cannot be built.
  explicit ZrStorageServiceProvider(Settings settings);
  ~ZrStorageServiceProvider() override;

  int32_t createStorageKey(std::wstring& key, const std::wstring& storageClass, const std::wstring& referenceTag,
                           const ZrFileHash* fileHash) override;
  int32_t createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                           std::wstring& storageClass) override;
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const std::wstring& referenceTag,
                           const ZrFileHash* fileHash) override;
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const ZrFileHash* fileHash) override;
  using ZrStorageProvider::createStorageKey;
  bool exists(const std::wstring& key) override;
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override;
  int32_t createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset, int64_t size,
                         std::unique_ptr<ZrURLStorageTxn>& txn) override;
  int32_t remove(const std::wstring& key) override;
  // https keys; http keys too while plain http is allowed.
  bool acceptKey(const std::wstring& key) const override;
  bool replicate(const ZrFileInfo& source, ZrFileGroup& group, const std::wstring& versionKey,
                 ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass) override;

  // The class's base URL; throws ZrStorageException status 6 "Unknown
  // storage class: <name>" for a class it does not have.
  ZrURL getStorageClassURL(const std::wstring& name) const;
  // "image-variant" or "basic-file" for a version key.
  static std::wstring classForVersionKey(const std::wstring& versionKey);

  ZrStorageServiceConnectorPool& pool() { return m_pool; }

 private:
  // Creates a file of the class; the status (0 new, 7 matched) and the key.
  int32_t create(const std::wstring& storageClass, const std::wstring& referenceTag, const ZrFileHash* fileHash,
                 std::wstring& key);
  // A key as a URL the provider may use; throws status 5 otherwise.
  ZrURL keyURL(const std::wstring& key) const;

  const ClassMap m_classes;
  const ZrPlainHttp m_plainHttp;
  ZrStorageServiceConnectorPool m_pool;
};
