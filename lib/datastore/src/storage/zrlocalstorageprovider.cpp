#include "storage/zrlocalstorageprovider.h"

#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "storage/zrstorageexception.h"
#include "util/zrpath.h"

namespace {

ZrLogger* localProviderLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.storage.local");
  return s_log;
}

}  // namespace

int32_t ZrLocalStorageProvider::makeBaseKey(const ZrPath& path, std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (path.isEmpty()) return ZrStorageException::kUnusableKey;
  const ZrPath absolute = path.isAbsolute() ? path : ZrPath::fromCurrentDirectory(path);
  const std::wstring& text = absolute.getPath();
  std::wstring out = getScheme();
  if (text.empty() || text.front() != L'/') out += L'/';
  out += text;
  key = std::move(out);
  return ZrStorageException::kSuccess;
}

int32_t ZrLocalStorageProvider::remove(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const std::wstring scheme = getScheme();
  if (key.compare(0, scheme.size(), scheme) != 0 || key.size() == scheme.size()) {
    return ZrStorageException::kNotFound;
  }
  const std::wstring path = key.substr(scheme.size());
  // Nothing stored is an answer, not a failure: the unlink would log it.
  ZrFileStat status;
  const int statCode = ZrFileStat::stat(status, path);
  if (statCode == zr::kErrorFileNotFound || statCode == zr::kErrorPathNotFound) return ZrStorageException::kNotFound;
  const int code = ZrFileOp::unlink(path);
  if (code == 0) return ZrStorageException::kSuccess;
  if (code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound) return ZrStorageException::kNotFound;
  ZR_LOG_LOC(localProviderLog(), ZR_LOG_ERROR, L"Failed unlink \"" << path << L"\" with error " << code);
  return ZrStorageException::kInvalid;
}
