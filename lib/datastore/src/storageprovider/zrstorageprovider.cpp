#include "storageprovider/zrstorageprovider.h"

#include "storage/zrstorageexception.h"

int32_t ZrStorageProvider::createStorageKey(ZrFileGroup&, const std::wstring&, ZrDatastoreSession*, std::wstring&,
                                            std::wstring&) {
  return ZrStorageException::kNotSupported;
}

bool ZrStorageProvider::acceptKey(const std::wstring& key) const {
  const size_t marker = key.find(L"://");
  const std::wstring prefix = marker == std::wstring::npos ? key.substr(0, 2) : key.substr(0, marker + 3);
  return prefix == m_scheme;
}
