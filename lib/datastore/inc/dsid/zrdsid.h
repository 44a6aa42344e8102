#pragma once
// ZrDsId: the address of a datastore object. A DsId is a ZrPath with the
// separator '/' whose text is the root DsId of the id manager ("/zr" by
// default), "/", a bucket number and optionally "/" and a unique part:
// "/zr/1" is the working DsId of bucket 1, "/zr/1234/5_678" an object of
// bucket 1234.
//
// parse checks a text against that grammar and never throws: a text that
// does not parse gives false and, when asked, one error line on the logger
// "datastore.dsid_manager". The getters built on it return what the parse
// got to (an empty text, or -1 for the bucket, when it stopped earlier).
// findBucketDsId and findBucketId are the lenient lookups of routing code:
// they only need the id to lie below a bucket of the root.
//
// Thread safety: a plain value type like ZrPath; the static functions may be
// called from any thread (they read the id manager's current root).

#include <cstdint>
#include <string>

#include "exception/zrexception.h"
#include "util/zrpath.h"

// A datastore id that is not valid where a valid one is required.
class ZrDsIdException : public ZrDatastoreException {
 public:
  explicit ZrDsIdException(std::wstring message) : ZrDatastoreException(L"ZrDsIdException", std::move(message)) {}
};

class ZrDsId : public ZrPath {
 public:
  // The longest unique part, in characters.
  static constexpr size_t kMaxUniquePartLength = 128;

  ZrDsId() = default;
  explicit ZrDsId(const std::wstring& text) : ZrPath(text, L'/') {}
  explicit ZrDsId(const wchar_t* text) : ZrPath(text, L'/') {}
  explicit ZrDsId(const ZrPath& path) : ZrPath(path.getPath(), L'/') {}

  // Checks text against the DsId grammar. The outputs are cleared first and
  // bucketId set to -1; each is set as soon as its check has passed. With
  // logErrors a failure is logged at level 5 as "<text>: <reason>".
  static bool parse(const std::wstring& text, bool logErrors, std::wstring& domain, int32_t& bucketId,
                    std::wstring& uniquePart);

  // False for an empty text, else whether the text parses (nothing logged).
  static bool isValid(const std::wstring& text);
  // Whether the text has no unique part (also true when it does not parse).
  static bool isWorkingDsId(const std::wstring& text);
  // The parse's outputs; a failure is logged.
  static std::wstring getDomain(const std::wstring& text);
  static int32_t getBucketId(const std::wstring& text);
  static std::wstring getUniquePart(const std::wstring& text);
  // The bucket of a valid DsId; throws ZrDsIdException ("<text>: <reason>")
  // when the text does not parse.
  static int32_t getValidBucketId(const std::wstring& text);

  bool isValid() const { return isValid(getPath()); }
  bool isWorkingDsId() const { return isWorkingDsId(getPath()); }
  std::wstring getDomain() const { return getDomain(getPath()); }
  int32_t getBucketId() const { return getBucketId(getPath()); }
  std::wstring getUniquePart() const { return getUniquePart(getPath()); }
  int32_t getValidBucketId() const { return getValidBucketId(getPath()); }

  // The working DsId of the bucket dsId lies in, at any depth and whatever
  // its deeper components hold. False, with out cleared, when dsId does not
  // lie below the root DsId.
  static bool findBucketDsId(ZrDsId& out, const ZrPath& dsId);
  // The bucket component of findBucketDsId read as an unsigned decimal
  // number; -1 when dsId is not below the root or the number reads as 0.
  static int32_t findBucketId(const ZrPath& dsId);
};
