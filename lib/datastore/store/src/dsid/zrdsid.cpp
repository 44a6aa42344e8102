#include "dsid/zrdsid.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"

namespace {

ZrLogger* dsidLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.dsid_manager");
  return logger;
}

// White space as a wide stream skips it in the classic locale.
bool isStreamSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }
bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

enum class IntRead { kOk, kFailed, kExtraChars };

// Reads a whole text as a signed 32-bit decimal number the way a wide
// stream extracts one: leading white space, an optional sign, at least one
// digit; out of range fails. Characters after the number are reported.
IntRead readInt32(std::wstring_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && isStreamSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i == text.size() || !isDigit(text[i])) return IntRead::kFailed;
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - L'0');
    if (magnitude > limit) {
      overflow = true;
      magnitude = limit;  // keeps the product bounded however many digits follow
    }
  }
  if (overflow) return IntRead::kFailed;
  value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return i == text.size() ? IntRead::kOk : IntRead::kExtraChars;
}

// Reads the start of a text as an unsigned 32-bit decimal number the way a
// wide stream extracts one: nothing numeric gives 0, out of range the
// largest value, a minus sign negates modulo 2^32; the rest is ignored.
uint32_t readUInt32Lenient(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && isStreamSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  uint64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - L'0');
    if (magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  }
  const auto value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kFirstPrintable = 0x20;
constexpr uint32_t kDelete = 0x7F;

// Why a DsId cannot hold the character; null when it can.
const wchar_t* unstorableReason(wchar_t wc) {
  const auto c = static_cast<uint32_t>(wc);
  if (c == 0) return L"DsId holds a NUL character";
  if (c >= kSurrogateFirst && c <= kSurrogateLast) return L"DsId holds a lone surrogate";
  if (c > kMaxCodePoint) return L"DsId holds a code point above U+10FFFF";
  return nullptr;
}

bool isUniquePartChar(wchar_t c) { return (c >= L'a' && c <= L'z') || isDigit(c) || c == L'_'; }

// The grammar check. On failure reason names the first check that failed.
// The domain is written only when asked for (a null domain asks for none);
// the unique part is a view into text.
bool parseDsId(const std::wstring& text, bool logErrors, std::wstring* domain, int32_t& bucketId,
               std::wstring_view& uniquePart, const wchar_t*& reason) {
#define ZR_DSID_FAIL(why)                                                        \
  do {                                                                           \
    reason = why;                                                                \
    if (logErrors) ZR_LOG_LOC(dsidLog(), ZR_LOG_ERROR, text << L": " << reason); \
    return false;                                                                \
  } while (0)

  if (domain != nullptr) domain->clear();
  uniquePart = std::wstring_view();
  bucketId = -1;
  reason = nullptr;
  if (text.empty()) ZR_DSID_FAIL(L"Empty DsId");
  size_t badAt = 0;
  if (const wchar_t* bad = ZrDsId::findUnstorableCharacter(text, badAt)) {
    // Logged in a visible form: the raw text would carry the character on.
    reason = bad;
    if (logErrors) ZR_LOG_LOC(dsidLog(), ZR_LOG_ERROR, ZrDsId::visibleForm(text) << L": " << reason);
    return false;
  }

  const std::shared_ptr<const ZrDsIdManager::Settings> settings = ZrDsIdManager::instance()->getSettings();
  const std::wstring& root = settings->rootDsId.getPath();
  const size_t bucketStart = root.size() + 1;
  if (text.size() < bucketStart || text.compare(0, root.size(), root) != 0 || text[root.size()] != L'/') {
    ZR_DSID_FAIL(L"Incorrect domain");
  }
  if (domain != nullptr) *domain = settings->domain.getPath();

  const size_t bucketEnd = std::min(text.find(L'/', bucketStart), text.size());
  int32_t bucket = 0;
  switch (readInt32(std::wstring_view(text).substr(bucketStart, bucketEnd - bucketStart), bucket)) {
    case IntRead::kFailed:
      ZR_DSID_FAIL(L"Bucket conversion failed");
    case IntRead::kExtraChars:
      ZR_DSID_FAIL(L"Extra chars at end of bucket");
    case IntRead::kOk:
      break;
  }
  if (bucket == -1) ZR_DSID_FAIL(L"BucketId set to -1");
  if (bucket == 0) ZR_DSID_FAIL(L"BucketId set to 0");
  bucketId = bucket;
  if (bucketEnd == text.size()) return true;  // a working DsId

  const std::wstring_view unique = std::wstring_view(text).substr(bucketEnd + 1);
  if (unique.empty()) ZR_DSID_FAIL(L"unique part of DsId cannot be empty");
  for (wchar_t c : unique) {
    if (!isUniquePartChar(c)) ZR_DSID_FAIL(L"unique part of DsId doesn't conform to [a-z,0-9,_]");
  }
  if (unique.size() > ZrDsId::kMaxUniquePartLength) ZR_DSID_FAIL(L"unique part of DsId is too long");
  uniquePart = unique;
  return true;
#undef ZR_DSID_FAIL
}

}  // namespace

const wchar_t* ZrDsId::findUnstorableCharacter(std::wstring_view text, size_t& at) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Every character from U+0001 to the first surrogate is storable: one
    // comparison for the usual ones.
    if (static_cast<uint32_t>(text[i]) - 1u < kSurrogateFirst - 1u) continue;
    if (const wchar_t* reason = unstorableReason(text[i])) {
      at = i;
      return reason;
    }
  }
  return nullptr;
}

const wchar_t* ZrDsId::findRefusedCharacter(std::wstring_view text, size_t& at) {
  if (const wchar_t* reason = findUnstorableCharacter(text, at)) return reason;
  at = text.find(kRefusedCharacter);
  return at == std::wstring_view::npos ? nullptr : L"DsId holds a refused character";
}

std::wstring ZrDsId::visibleForm(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    const auto c = static_cast<uint32_t>(wc);
    const bool hidden =
        c < kFirstPrintable || c == kDelete || (c >= kSurrogateFirst && c <= kSurrogateLast) || c > kMaxCodePoint;
    if (!hidden) {
      out.push_back(wc);
      continue;
    }
    wchar_t code[16];
    std::swprintf(code, sizeof code / sizeof code[0], L"<U+%04X>", c);
    out += code;
  }
  return out;
}

ZrDsId::ZrDsId(ZrPath&& path) {
  if (path.getSeparator() == getSeparator()) {
    static_cast<ZrPath&>(*this) = std::move(path);
  } else {
    setPath(path.getPath());
  }
  refuseUnstorable();
}

void ZrDsId::refuseUnstorable() {
  size_t at = 0;
  const wchar_t* reason = findUnstorableCharacter(getPath(), at);
  if (reason == nullptr) return;
  ZR_LOG_LOC(dsidLog(), ZR_LOG_ERROR,
             L"refused DsId " << visibleForm(getPath()) << L": " << reason << L" at index " << at);
  std::wstring text = getPath();
  for (size_t i = at; i < text.size(); ++i) {
    if (unstorableReason(text[i]) != nullptr) text[i] = kRefusedCharacter;
  }
  setPath(text);
}

bool ZrDsId::parse(const std::wstring& text, bool logErrors, std::wstring& domain, int32_t& bucketId,
                   std::wstring& uniquePart) {
  const wchar_t* reason = nullptr;
  std::wstring_view unique;
  const bool ok = parseDsId(text, logErrors, &domain, bucketId, unique, reason);
  uniquePart.assign(unique);
  return ok;
}

// The getters below ask the parse for what they return only: no domain or
// unique part is copied out for a check.

bool ZrDsId::isValid(const std::wstring& text) {
  if (text.empty()) return false;
  int32_t bucket = -1;
  std::wstring_view unique;
  const wchar_t* reason = nullptr;
  return parseDsId(text, false, nullptr, bucket, unique, reason);
}

bool ZrDsId::isWorkingDsId(const std::wstring& text) {
  int32_t bucket = -1;
  std::wstring_view unique;
  const wchar_t* reason = nullptr;
  parseDsId(text, false, nullptr, bucket, unique, reason);
  return unique.empty();
}

std::wstring ZrDsId::getDomain(const std::wstring& text) {
  std::wstring domain;
  int32_t bucket = -1;
  std::wstring_view unique;
  const wchar_t* reason = nullptr;
  parseDsId(text, true, &domain, bucket, unique, reason);
  return domain;
}

int32_t ZrDsId::getBucketId(const std::wstring& text) {
  int32_t bucket = -1;
  std::wstring_view unique;
  const wchar_t* reason = nullptr;
  parseDsId(text, true, nullptr, bucket, unique, reason);
  return bucket;
}

std::wstring ZrDsId::getUniquePart(const std::wstring& text) {
  int32_t bucket = -1;
  std::wstring_view unique;
  const wchar_t* reason = nullptr;
  parseDsId(text, true, nullptr, bucket, unique, reason);
  return std::wstring(unique);
}

int32_t ZrDsId::getValidBucketId(const std::wstring& text) {
  int32_t bucket = -1;
  std::wstring_view unique;
  const wchar_t* reason = nullptr;
  if (!parseDsId(text, false, nullptr, bucket, unique, reason)) {
    ZR_THROW(dsidLog(), ZrDsIdException(text + L": " + reason));
  }
  return bucket;
}

bool ZrDsId::findBucketDsId(ZrDsId& out, const ZrPath& dsId) {
  // Removing last components until the parent is the root leaves the root,
  // "/" and the first component after it, when the id lies below the root.
  // Cut there directly, so a very deep id costs one pass over its text.
  const ZrDsId root = ZrDsIdManager::instance()->getRootDsId();
  out = ZrDsId(dsId);
  const std::wstring& text = out.getPath();
  const std::wstring& rootText = root.getPath();
  const size_t start = rootText.size() + 1;
  if (rootText.empty() || text.size() < start || text.compare(0, rootText.size(), rootText) != 0 ||
      text[rootText.size()] != L'/') {
    out.clear();
    return false;
  }
  const size_t end = text.find(L'/', start);
  if (end != std::wstring::npos) out.setPath(text.substr(0, end));
  return true;
}

int32_t ZrDsId::findBucketId(const ZrPath& dsId) {
  // Construction keeps a text that is normal for '/' as it is, so the
  // bucket DsId findBucketDsId builds is a prefix of the text ending before
  // a '/', and its name the component after the root: read it in place.
  // Any other text (or one holding a character construction refuses and
  // logs) takes the long way.
  const std::wstring& text = dsId.getPath();
  size_t badAt = 0;
  if (!ZrPath::isNormal(text, L'/') || findUnstorableCharacter(text, badAt) != nullptr) {
    ZrDsId bucketDsId;
    if (!findBucketDsId(bucketDsId, dsId)) return -1;
    const uint32_t bucket = readUInt32Lenient(bucketDsId.getName());
    return bucket == 0 ? -1 : static_cast<int32_t>(bucket);
  }
  const std::shared_ptr<const ZrDsIdManager::Settings> settings = ZrDsIdManager::instance()->getSettings();
  const std::wstring& rootText = settings->rootDsId.getPath();
  const size_t start = rootText.size() + 1;
  if (rootText.empty() || text.size() < start || text.compare(0, rootText.size(), rootText) != 0 ||
      text[rootText.size()] != L'/') {
    return -1;
  }
  const size_t end = std::min(text.find(L'/', start), text.size());
  const uint32_t bucket = readUInt32Lenient(std::wstring_view(text).substr(start, end - start));
  return bucket == 0 ? -1 : static_cast<int32_t>(bucket);
}
