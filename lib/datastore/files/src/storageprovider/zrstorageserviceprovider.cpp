#include "storageprovider/zrstorageserviceprovider.h"

#include <atomic>
#include <string_view>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* serviceProviderLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.storage.service");
  return logger;
}

bool startsWith(const std::wstring& text, std::wstring_view start) { return text.compare(0, start.size(), start) == 0; }

std::atomic<ZrStorageServiceProvider::SignatureReader> s_signatureReader{nullptr};

// The signature a create sends for a file hash; none without a hash or a
// reader.
bool signatureOf(const ZrFileHash* fileHash, ZrStorageServiceSignature& signature) {
  const ZrStorageServiceProvider::SignatureReader reader = s_signatureReader.load();
  return fileHash && reader && reader(*fileHash, signature);
}

}  // namespace

void ZrStorageServiceProvider::setSignatureReader(SignatureReader reader) { s_signatureReader.store(reader); }

ZrStorageServiceProvider::ZrStorageServiceProvider(Settings settings)
    : ZrStorageProvider(kName, kSecureScheme),
      m_classes(std::move(settings.classes)),
      m_plainHttp(settings.plainHttp),
      m_pool(settings.connectors) {
  for (uint32_t i = 0; i < m_pool.count(); ++i) {
    ZrStorageServiceConnector& connector = m_pool.connector(i);
    connector.setUserAgent(settings.userAgent);
    connector.setCaFile(settings.caFile);
    connector.setPlainHttp(settings.plainHttp);
  }
}

ZrStorageServiceProvider::~ZrStorageServiceProvider() = default;

std::wstring ZrStorageServiceProvider::classForVersionKey(const std::wstring& versionKey) {
  return startsWith(versionKey, kImageVariantKeyStart) ? kImageVariantClass : kBasicFileClass;
}

ZrURL ZrStorageServiceProvider::getStorageClassURL(const std::wstring& name) const {
  const auto found = m_classes.find(name);
  if (found == m_classes.end()) {
    ZR_THROW(serviceProviderLog(),
             ZrStorageException(ZrStorageException::kUnknownClass, L"Unknown storage class: " + name));
  }
  return found->second;
}

bool ZrStorageServiceProvider::acceptKey(const std::wstring& key) const {
  return startsWith(key, kSecureScheme) || (m_plainHttp == ZrPlainHttp::kAllowed && startsWith(key, kPlainScheme));
}

ZrURL ZrStorageServiceProvider::keyURL(const std::wstring& key) const {
  if (!acceptKey(key)) {
    ZR_THROW(serviceProviderLog(),
             ZrStorageException(ZrStorageException::kUnusableKey, L"Not a storage service key: " + key));
  }
  return ZrURL(key);
}

int32_t ZrStorageServiceProvider::create(const std::wstring& storageClass, const std::wstring& referenceTag,
                                         const ZrFileHash* fileHash, std::wstring& key) {
  const ZrURL classURL = getStorageClassURL(storageClass);
  ZrStorageServiceSignature signature;
  const bool signed_ = signatureOf(fileHash, signature);
  bool newFile = false;
  const ZrURL file =
      m_pool.getConnector().createFile(classURL, signed_ ? &signature : nullptr, zr::toNarrow(referenceTag), newFile);
  key = file.getURL();
  return newFile ? ZrStorageException::kSuccess : ZrStorageException::kAlreadyStored;
}

int32_t ZrStorageServiceProvider::createStorageKey(std::wstring& key, const std::wstring& storageClass,
                                                   const std::wstring& referenceTag, const ZrFileHash* fileHash) {
  return create(storageClass, referenceTag, fileHash, key);
}

int32_t ZrStorageServiceProvider::createStorageKey(int32_t /*orderId*/, const ZrDsId& /*photoId*/, std::wstring& key,
                                                   std::wstring& storageClass) {
  const int32_t status = create(kPrintsClass, std::wstring(), nullptr, key);
  storageClass = kPrintsClass;
  return status;
}

int32_t ZrStorageServiceProvider::createStorageKey(ZrFileGroup& /*group*/, const std::wstring& versionKey,
                                                   ZrDatastoreSession* /*session*/, std::wstring& key,
                                                   std::wstring& storageClass, const std::wstring& referenceTag,
                                                   const ZrFileHash* fileHash) {
  const std::wstring chosen = classForVersionKey(versionKey);
  const int32_t status = create(chosen, referenceTag, fileHash, key);
  storageClass = chosen;
  return status;
}

int32_t ZrStorageServiceProvider::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                                   ZrDatastoreSession* session, std::wstring& key,
                                                   std::wstring& storageClass, const ZrFileHash* fileHash) {
  return createStorageKey(group, versionKey, session, key, storageClass, std::wstring(), fileHash);
}

bool ZrStorageServiceProvider::exists(const std::wstring& key) {
  return m_pool.getConnector().checkExists(keyURL(key));
}

int32_t ZrStorageServiceProvider::createReadTxn(const std::wstring& key, int64_t offset,
                                                std::unique_ptr<ZrURLStorageTxn>& txn) {
  txn.reset();
  txn = std::make_unique<ZrURLStorageTxn>(keyURL(key), /*noException=*/false, offset, -1);
  return ZrStorageException::kSuccess;
}

int32_t ZrStorageServiceProvider::createWriteTxn(const std::wstring& key, const std::wstring& /*storageClass*/,
                                                 int64_t offset, int64_t size, std::unique_ptr<ZrURLStorageTxn>& txn) {
  txn.reset();
  txn = std::make_unique<ZrURLStorageTxn>(keyURL(key), /*noException=*/false, offset, size);
  return ZrStorageException::kSuccess;
}

int32_t ZrStorageServiceProvider::remove(const std::wstring& key) {
  m_pool.getConnector().deleteFile(keyURL(key));
  return ZrStorageException::kSuccess;
}

bool ZrStorageServiceProvider::replicate(const ZrFileInfo& source, ZrFileGroup& group, const std::wstring& versionKey,
                                         ZrDatastoreSession* /*session*/, std::wstring& key,
                                         std::wstring& storageClass) {
  const std::wstring chosen = classForVersionKey(versionKey);
  const std::wstring& sourceClass = source.getStorageClass();
  if (!sourceClass.empty() && sourceClass != chosen) return false;
  const std::wstring tag = group.getDsId().getPath() + L"/" + versionKey;
  const ZrURL reference = m_pool.getConnector().addFileReference(keyURL(source.getStorageKey()), zr::toNarrow(tag));
  key = reference.getURL();
  storageClass = chosen;
  return true;
}
