#include "storageprovider/zrstorageprovider.h"

#include "storage/zrstorageexception.h"

int32_t ZrStorageProvider::createStorageKey(std::wstring&, const std::wstring&, const std::wstring&,
                                            const ZrFileHash*) {
  return ZrStorageException::kNotSupported;
}

int32_t ZrStorageProvider::createStorageKey(int32_t, const ZrDsId&, std::wstring&, std::wstring&) {
  return ZrStorageException::kNotSupported;
}

int32_t ZrStorageProvider::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                            ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass,
                                            const std::wstring&, const ZrFileHash* fileHash) {
  return createStorageKey(group, versionKey, session, key, storageClass, fileHash);
}

bool ZrStorageProvider::acceptKey(const std::wstring& key) const {
  const size_t marker = key.find(L"://");
  const std::wstring prefix = marker == std::wstring::npos ? key.substr(0, 2) : key.substr(0, marker + 3);
  return prefix == m_scheme;
}

bool ZrStorageProvider::replicate(const ZrFileInfo&, ZrFileGroup&, const std::wstring&, ZrDatastoreSession*,
                                  std::wstring&, std::wstring&) {
  return false;
}
