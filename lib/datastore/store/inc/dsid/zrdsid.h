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
// Some characters can never be part of a DsId: NUL, surrogate code points
// (U+D800..U+DFFF standing alone in the wide text) and values above U+10FFFF.
// The stored and sent forms cannot hold them apart from other ids (a NUL ends
// the text, a value above U+10FFFF becomes U+FFFD), so an id holding one would
// alias another. Construction refuses them: it logs one error line on
// "datastore.dsid_manager" and puts U+FFFD (which no valid DsId holds) in
// their place, so the id stays invalid wherever it goes; the parse refuses a
// text holding them with its own reason.
//
// Thread safety: a plain value type like ZrPath; the static functions may be
// called from any thread (they read the id manager's current root).

#include <cstdint>
#include <string>
#include <string_view>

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

  // What stands in for a character a DsId cannot hold.
  static constexpr wchar_t kRefusedCharacter = L'\uFFFD';

  ZrDsId() = default;
  explicit ZrDsId(const std::wstring& text) : ZrPath(text, L'/') { refuseUnstorable(); }
  explicit ZrDsId(const wchar_t* text) : ZrPath(text, L'/') { refuseUnstorable(); }
  explicit ZrDsId(const ZrPath& path) : ZrPath(path.getPath(), L'/') { refuseUnstorable(); }
  // Takes the path's text over when it is already '/'-separated.
  explicit ZrDsId(ZrPath&& path);

  // Why the text can never be a DsId, whatever the grammar: null when it
  // holds no NUL, surrogate code point or value above U+10FFFF, else the
  // reason for the first one, whose index goes to at.
  static const wchar_t* findUnstorableCharacter(std::wstring_view text, size_t& at);
  // Like findUnstorableCharacter, and also finds kRefusedCharacter, the mark
  // construction left in an id it refused: what a volume refuses to store.
  static const wchar_t* findRefusedCharacter(std::wstring_view text, size_t& at);
  // The text for a log line: each such character and every other control
  // character written as <U+XXXX>.
  static std::wstring visibleForm(std::wstring_view text);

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

 private:
  // When the text holds characters a DsId cannot hold, logs one error line
  // and puts kRefusedCharacter in their place.
  void refuseUnstorable();
};
