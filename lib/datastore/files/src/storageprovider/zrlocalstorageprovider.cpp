#include "storageprovider/zrlocalstorageprovider.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "auth/zrauthmanager.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fs/zrstaletemporaries.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "user/zruser.h"

namespace {

ZrLogger* localProviderLog() {
  static ZrLogger* const s_log = zrGetLogger(L"storage.local");
  return s_log;
}

// A key's text in a message: a NUL would cut the log line short.
std::wstring printable(const std::wstring& key) {
  std::wstring out = key;
  for (wchar_t& c : out) {
    if (c == L'\0') c = L'?';
  }
  return out;
}

// The components of an absolute plain path ("/a/b" gives a, b); false when
// the path is not absolute or has an empty, "." or ".." component.
bool splitPlainPath(std::wstring_view path, std::vector<std::wstring_view>& parts) {
  if (path.size() < 2 || path.front() != L'/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(L'/', start), path.size());
    const std::wstring_view part = path.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    parts.push_back(part);
    start = end + 1;
  }
  return true;
}

// Whether the name is that of a stored version: a non-empty base, "." and a
// version key, "signature" or "delta".
bool isVersionFileName(std::wstring_view name) {
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring_view::npos || dot == 0) return false;
  const std::wstring version(name.substr(dot + 1));
  if (version == ZrLocalStorageProvider::kSignatureVersion || version == ZrLocalStorageProvider::kDeltaVersion) {
    return true;
  }
  if (!isFileKey(version)) return false;
  try {
    parseFileKey(version);
    return true;
  } catch (const ZrFileKeyFormatException&) {
    return false;
  }
}

// Whether a file's name is that of a partial rsync output the service
// writes into its store: the name of a stored version or of a request's
// signature, and the suffix (deltas are written by clients, never here). A
// stored version never ends so, as ".part" is no version key.
bool isPartialOutputName(std::string_view name) {
  constexpr std::string_view suffix = ZrLocalStorageProvider::kPartialOutputSuffix;
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  const std::wstring output = zr::fromSystemPath(name.substr(0, name.size() - suffix.size()));
  const std::wstring delta = std::wstring(L".") + ZrLocalStorageProvider::kDeltaVersion;
  if (output.size() >= delta.size() && output.compare(output.size() - delta.size(), delta.size(), delta) == 0) {
    return false;
  }
  return isVersionFileName(output);
}

// The file servers' fill level in percent: not measured on this platform.
uint32_t getFileServerUtilization() {
  ZR_LOG(localProviderLog(), ZR_LOG_DEBUG2, L"getFileServerUtilization: not implemented on this platform");
  return 0;
}

// The text of a file server as an absolute path without a trailing "/".
std::wstring serverRoot(const ZrPath& server) {
  std::wstring text = (server.isAbsolute() ? server : ZrPath::fromCurrentDirectory(server)).getPath();
  while (text.size() > 1 && text.back() == L'/') text.pop_back();
  return text;
}

// Whether every character of the text is a decimal digit (and there is one).
bool isDecimal(std::wstring_view text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

}  // namespace

void ZrLocalStorageProvider::fail(int32_t status, const std::wstring& message) {
  ZR_THROW(localProviderLog(), ZrStorageException(status, message));
}

std::optional<std::wstring> ZrLocalStorageProvider::checkKey(const std::wstring& key, std::wstring& error) {
  ZrMutexLock lock(m_lock);
  return checkKeyLocked(key, error);
}

std::optional<std::wstring> ZrLocalStorageProvider::checkKeyLocked(const std::wstring& key, std::wstring& error) {
  const std::wstring scheme = getScheme();
  if (key.compare(0, scheme.size(), scheme) != 0) {
    error = L"Storage key " + printable(key) + L" is not a " + scheme + L" key";
    return std::nullopt;
  }
  const std::wstring path = key.substr(scheme.size());
  if (path.find(L'\0') != std::wstring::npos || path.find(L'\\') != std::wstring::npos) {
    error = L"Storage key " + printable(key) + L" holds a forbidden character";
    return std::nullopt;
  }
  std::vector<std::wstring_view> parts;
  // The transaction opens the URL's path: it must be exactly this path.
  const ZrURL url(key);
  if (!splitPlainPath(path, parts) || url.getPath() != path || !url.getHost().empty()) {
    error = L"Storage key " + printable(key) + L" is not an absolute plain path";
    return std::nullopt;
  }

  // Without file servers (a provider used only to delete files it is
  // handed) the plain path is all that is checked.
  if (m_fileServers.empty()) return path;
  for (size_t i = 0; i < m_fileServers.size(); ++i) {
    std::vector<std::wstring_view> root;
    const std::wstring rootText = serverRoot(m_fileServers[i]);
    if (!splitPlainPath(rootText, root) || root.size() >= parts.size()) continue;
    if (!std::equal(root.begin(), root.end(), parts.begin())) continue;
    const size_t rest = parts.size() - root.size();
    // A print-order file: printStorage/<order id>/<photo>, on the default server.
    if (i == 0 && rest == 3 && parts[root.size()] == kPrintStorageFolder && isDecimal(parts[root.size() + 1])) {
      return path;
    }
    if (isVersionFileName(parts.back())) return path;
  }
  error = L"Storage key " + printable(key) + L" names no stored version of this store";
  return std::nullopt;
}

int32_t ZrLocalStorageProvider::makeBaseKey(const ZrPath& path, std::wstring& key) {
  if (path.isEmpty()) return ZrStorageException::kUnusableKey;
  key = ZrURL::fileText(path);
  return ZrStorageException::kSuccess;
}

int32_t ZrLocalStorageProvider::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                                 ZrDatastoreSession*, std::wstring& key, std::wstring& storageClass,
                                                 const ZrFileHash*) {
  ZrMutexLock lock(m_lock);
  const std::wstring& groupId = group.getDsId().getPath();
  if (groupId.empty()) {
    fail(ZrStorageException::kInvalid, L"createStorageKey: filegroup dsid not initialized");
  }
  ZR_LOG(localProviderLog(), ZR_LOG_DEBUG2, L"createStorageKey: file server pool size set to " << getPoolSizeLocked());
  ZrPath base;
  if (getPoolSizeLocked() == 1) {
    base = getDefaultFileServerLocked();
    if (base.isEmpty()) {
      fail(ZrStorageException::kNotConfigured, L"createStorageKey: no default file server available");
    }
    std::wstring lookup = versionKey;
    if (!lookup.empty()) {
      if (const ZrFileInfo* info = group.getFileInfo(lookup); info && info->getCacheName() != ZrFileInfo::kCacheNone) {
        base.appendComponent(info->getCacheName());
      }
    }
  } else {
    const int32_t bucket = group.getDsId().getBucketId();
    std::unique_ptr<ZrUser> user;
    bool valid = false;
    try {
      if (!ZrAuthManager::instance()->getUserById(ZrAuthManager::kDefaultDomain, bucket, user) || !user) {
        fail(ZrStorageException::kNotFound, ZR_MSG(L"createStorageKey: user lookup failed for bucket " << bucket));
      }
      valid = validateFileServer(*user);
    } catch (const ZrStorageException&) {
      throw;
    } catch (const ZrException& e) {
      ZR_LOG_LOC(localProviderLog(), ZR_LOG_ERROR, L"user lookup failed with exception " << e.text());
      valid = false;
    }
    if (!valid) {
      fail(ZrStorageException::kInvalid,
           ZR_MSG(L"createStorageKey: fileserver validation failed for bucket " << bucket));
    }
    base = ZrPath(user->getFileServerPath().getPath(), L'/');
    if (base.isEmpty()) {
      fail(ZrStorageException::kInvalid, ZR_MSG(L"createStorageKey: file server path not set for bucket " << bucket));
    }
  }
  if (base.isEmpty()) fail(ZrStorageException::kInvalid, L"createStorageKey: base path creation failed");
  if (versionKey.empty()) fail(ZrStorageException::kInvalid, L"createStorageKey: uninitialized fileInfoKey");
  std::wstring out;
  makeBaseKey(base, out);
  out += groupId;
  out += L'.';
  out += versionKey;
  return handOut(std::move(out), key, storageClass);
}

int32_t ZrLocalStorageProvider::createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                                                 std::wstring& storageClass) {
  ZrMutexLock lock(m_lock);
  if (photoId.getPath().empty()) {
    fail(ZrStorageException::kInvalid, L"createStorageKey: photo dsid not initialized");
  }
  const ZrPath base = getPrintStoragePathLocked();
  if (base.isEmpty()) fail(ZrStorageException::kInvalid, L"createStorageKey: print request path not set");
  if (orderId == 0) fail(ZrStorageException::kInvalid, L"createStorageKey: uninitialized orderId");
  std::wstring out;
  makeBaseKey(base, out);
  out += L'/';
  out += std::to_wstring(orderId);
  out += L'/';
  out += photoId.getUniquePart();
  return handOut(std::move(out), key, storageClass);
}

int32_t ZrLocalStorageProvider::handOut(std::wstring made, std::wstring& key, std::wstring& storageClass) {
  // A key this provider would refuse is never handed out.
  std::wstring error;
  if (!checkKeyLocked(made, error)) fail(ZrStorageException::kUnusableKey, error);
  key = std::move(made);
  ZR_LOG(localProviderLog(), ZR_LOG_DEBUG2, L"createStorageKey: constructed storage key " << key);
  storageClass.clear();
  return ZrStorageException::kSuccess;
}

namespace {

ZrMutex g_defaultValidatorLock;
ZrLocalStorageProvider::FileServerValidator g_defaultValidator ZR_GUARDED_BY(g_defaultValidatorLock);

ZrLocalStorageProvider::FileServerValidator defaultValidator() {
  ZrMutexLock lock(g_defaultValidatorLock);
  return g_defaultValidator;
}

}  // namespace

bool ZrLocalStorageProvider::validateFileServer(ZrUser& user) {
  if (m_validator) return m_validator(user);
  if (const FileServerValidator fallback = defaultValidator()) return fallback(user);
  return hasFileServerLocked(ZrPath(user.getFileServerPath().getPath(), L'/'));
}

void ZrLocalStorageProvider::setDefaultFileServerValidator(FileServerValidator validator) {
  ZrMutexLock lock(g_defaultValidatorLock);
  g_defaultValidator = std::move(validator);
}

void ZrLocalStorageProvider::setFileServerValidator(FileServerValidator validator) {
  ZrMutexLock lock(m_lock);
  m_validator = std::move(validator);
}

bool ZrLocalStorageProvider::exists(const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  std::wstring error;
  const std::optional<std::wstring> path = checkKeyLocked(key, error);
  if (!path) {
    ZR_LOG_LOC(localProviderLog(), ZR_LOG_ERROR, error);
    return false;
  }
  ZrFileStat status;
  return ZrFileStat::stat(status, *path) == 0;
}

int32_t ZrLocalStorageProvider::createReadTxn(const std::wstring& key, int64_t offset,
                                              std::unique_ptr<ZrURLStorageTxn>& txn) {
  ZrMutexLock lock(m_lock);
  std::wstring error;
  const std::optional<std::wstring> path = checkKeyLocked(key, error);
  if (!path) fail(ZrStorageException::kUnusableKey, error);
  ZrFileStat status;
  const int code = ZrFileStat::stat(status, *path);
  if (code != 0) {
    // Only an absent file is "not found": callers delete the records (and
    // cached files) of versions whose file is gone, and a stat that merely
    // failed (no access for now, an I/O error) must not make them do so.
    if (code != zr::kErrorFileNotFound && code != zr::kErrorPathNotFound) {
      fail(ZrStorageException::kIoError,
           ZR_MSG(L"File \"" << *path << L"\" could not be examined for storage key " << key << L": " << code));
    }
    fail(ZrStorageException::kNotFound,
         ZR_MSG(L"File \"" << *path << L"\" does not exist for storage key " << key << L": " << code));
  }
  txn = std::make_unique<ZrURLStorageTxn>(ZrURL(key), /*noException=*/false, offset, -1);
  return ZrStorageException::kSuccess;
}

int32_t ZrLocalStorageProvider::createWriteTxn(const std::wstring& key, const std::wstring&, int64_t offset,
                                               int64_t size, std::unique_ptr<ZrURLStorageTxn>& txn) {
  ZrMutexLock lock(m_lock);
  std::wstring error;
  if (!checkKeyLocked(key, error)) fail(ZrStorageException::kUnusableKey, error);
  txn = std::make_unique<ZrURLStorageTxn>(ZrURL(key), /*noException=*/false, offset, size);
  return ZrStorageException::kSuccess;
}

int32_t ZrLocalStorageProvider::remove(const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  std::wstring error;
  const std::optional<std::wstring> path = checkKeyLocked(key, error);
  if (!path) fail(ZrStorageException::kUnusableKey, error);
  // Nothing stored is an answer, not a failure: the unlink would log it.
  ZrFileStat status;
  const int statCode = ZrFileStat::stat(status, *path);
  if (statCode == zr::kErrorFileNotFound || statCode == zr::kErrorPathNotFound) return ZrStorageException::kNotFound;
  const int code = ZrFileOp::unlink(*path);
  if (code == 0) return ZrStorageException::kSuccess;
  if (code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound) return ZrStorageException::kNotFound;
  fail(ZrStorageException::kInvalid, ZR_MSG(L"Failed unlink \"" << *path << L"\" with error " << code));
}

void ZrLocalStorageProvider::addFileServer(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  for (const ZrPath& server : m_fileServers) {
    if (server.getPath() == path.getPath()) {
      ZR_LOG(localProviderLog(), ZR_LOG_DEBUG2, L"File server path " << path.getPath() << L" already added");
      return;
    }
  }
  m_fileServers.push_back(path);
  m_cursor = 0;
  checkCapacity();
}

size_t ZrLocalStorageProvider::removeStaleTemporaries(PartialOutputs partials) {
  std::vector<std::wstring> roots;
  {
    ZrMutexLock lock(m_lock);
    for (const ZrPath& server : m_fileServers) roots.push_back(serverRoot(server));
  }
  size_t removed = 0;
  // Each removal is logged by the sweep.
  for (const std::wstring& root : roots) {
    ZrStaleTemporaries::IsStalePartial partial;
    if (partials == PartialOutputs::kRemove) {
      const std::string printFolder = zr::toSystemPath(root) + "/" + zr::toSystemPath(kPrintStorageFolder) + "/";
      partial = [printFolder](const std::string& path, std::string_view name) {
        return isPartialOutputName(name) && path.compare(0, printFolder.size(), printFolder) != 0;
      };
    }
    removed += ZrStaleTemporaries::removeIn(root, partial);
  }
  return removed;
}

bool ZrLocalStorageProvider::hasFileServer(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  return hasFileServerLocked(path);
}

bool ZrLocalStorageProvider::hasFileServerLocked(const ZrPath& path) {
  checkCapacity();
  for (const ZrPath& server : m_fileServers) {
    if (server.getPath() == path.getPath()) return true;
  }
  return false;
}

ZrPath ZrLocalStorageProvider::nextFileServer() {
  ZrMutexLock lock(m_lock);
  checkCapacity();
  if (m_fileServers.empty()) {
    ZR_LOG(localProviderLog(), ZR_LOG_INFO, L"No file servers configured");
    return ZrPath();
  }
  m_cursor = (m_cursor + 1) % m_fileServers.size();
  return m_fileServers[m_cursor];
}

ZrPath ZrLocalStorageProvider::getDefaultFileServer() {
  ZrMutexLock lock(m_lock);
  return getDefaultFileServerLocked();
}

ZrPath ZrLocalStorageProvider::getDefaultFileServerLocked() {
  checkCapacity();
  if (m_fileServers.empty()) {
    fail(ZrStorageException::kNotConfigured, L"No file server(s) configured.");
  }
  return m_fileServers.front();
}

size_t ZrLocalStorageProvider::getPoolSize() {
  ZrMutexLock lock(m_lock);
  return getPoolSizeLocked();
}

size_t ZrLocalStorageProvider::getPoolSizeLocked() {
  checkCapacity();
  return m_fileServers.size();
}

ZrPath ZrLocalStorageProvider::getPrintStoragePath() {
  ZrMutexLock lock(m_lock);
  return getPrintStoragePathLocked();
}

ZrPath ZrLocalStorageProvider::getPrintStoragePathLocked() {
  ZrPath path = getDefaultFileServerLocked();
  if (!path.isEmpty()) path.appendComponent(kPrintStorageFolder);
  return path;
}

void ZrLocalStorageProvider::setUtilizationLimit(uint32_t percent) {
  ZrMutexLock lock(m_lock);
  if (percent < 1 || percent > kMaxUtilizationLimit) {
    ZR_LOG_LOC(localProviderLog(), ZR_LOG_ERROR,
               L"File server utilization out of bounds, should be (0-100]: " << percent);
    return;
  }
  if (percent == m_utilizationLimit) return;
  ZR_LOG(localProviderLog(), ZR_LOG_INFO, L"Setting file server utilization limit to " << percent << L"%");
  m_utilizationLimit = percent;
}

uint32_t ZrLocalStorageProvider::getUtilizationLimit() {
  ZrMutexLock lock(m_lock);
  return m_utilizationLimit;
}

void ZrLocalStorageProvider::setPrintPath(const ZrPath& path) {
  ZrMutexLock lock(m_lock);
  m_printPath = path;
}

void ZrLocalStorageProvider::checkCapacity() {
  const ZrClock::TimePoint now = ZrClock::current().now();
  if (m_lastCapacityCheck && now - *m_lastCapacityCheck < kCapacityCheckInterval) return;
  for (size_t i = 0; i < m_fileServers.size();) {
    const std::wstring& path = m_fileServers[i].getPath();
    ZR_LOG(localProviderLog(), ZR_LOG_INFO, L"checking capacity of file server at path " << path);
    const uint32_t utilization = getFileServerUtilization();
    if (utilization >= m_utilizationLimit) {
      ZR_LOG(localProviderLog(), ZR_LOG_INFO,
             L"File server at " << path << L" at or above maximum allowed capacity (allowed capacity="
                                << m_utilizationLimit << L"%, current utilization=" << utilization << L"%)");
      m_fileServers.erase(m_fileServers.begin() + static_cast<std::ptrdiff_t>(i));
      m_cursor = 0;
      continue;
    }
    ZR_LOG(localProviderLog(), ZR_LOG_INFO, L"server at " << path << L" is " << utilization << L" percent full");
    ++i;
  }
  m_lastCapacityCheck = now;
}
