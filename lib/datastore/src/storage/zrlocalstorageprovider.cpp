#include "storage/zrlocalstorageprovider.h"

#include "storage/zrstorageexception.h"
#include "util/zrpath.h"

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
