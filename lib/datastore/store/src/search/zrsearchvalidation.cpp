/*
 * Checks the words, numbers and language codes that go into search queries. Two functions log and
 * throw on bad input and return quietly otherwise. The remaining ones are predicates without side
 * effects, some of which the throwing checks build on.
 */
#include "search/zrsearchvalidation.h"

#include <limits>

#include "search/zrsearchfield.h"
#include "search/zrsearchqueryexception.h"
#include "text/zrunicode.h"

namespace {

constexpr int32_t kWideIntegerBits = 64;

std::wstring wordPrefix(const std::wstring& className, const ZrSearchField& field) {
  return className + L"(" + field.getName() + L"):";
}

}  // namespace

void validateWord(const std::wstring& className, const std::wstring& word, const ZrSearchField& field, uint32_t limit) {
  ZrLogger* log = zrSearchQuerySpecLogger();
  if (word.empty()) raiseSearchQueryException(log, className + L"(" + field.getName() + L"): given word is empty.");
  // The length is taken from utf16Length, not word.size(); a word of exactly limit units still
  // passes.
  if (zr::utf16Length(word) > limit) {
    raiseSearchQueryException(log, wordPrefix(className, field) + word + L": given word is too long.");
  }
  if (hasSearchControlChar(word)) {
    raiseSearchQueryException(log, wordPrefix(className, field) + word + L": given word contains invalid char.");
  }
  // Catches words made of spaces alone, which pass the tests above. Only the plain space counts as
  // blank here.
  if (!hasMeaningfulChar(word)) {
    raiseSearchQueryException(log,
                              wordPrefix(className, field) + word + L": given word does not contain meaningful chars.");
  }
}

void checkNumericValue(const ZrSearchField& field, int64_t value) {
  // Date fields take any 64-bit value. For other fields 3000000000 is beyond 32 bits, so it passes
  // only if the field is an integer of 64 bits.
  if (field.getType() == ZrSearchField::kDate || fitsInt32(value)) return;
  if (field.getType() == ZrSearchField::kInteger && field.getIntegerBits() == kWideIntegerBits) return;
  raiseSearchQueryException(zrSearchQuerySpecLogger(), field.getName() + L" is 32 bits, so can't query " +
                                                           std::to_wstring(value) + L" with ZrSearchNumericQuery");
}

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

bool isValidLanguage(int32_t code) { return code >= kSearchLanguageFirst && code <= kSearchLanguageStandard; }

// Tab, carriage return and line feed are the only characters looked for; other control characters
// pass.
bool hasSearchControlChar(std::wstring_view text) { return text.find_first_of(L"\t\r\n") != std::wstring_view::npos; }

bool hasMeaningfulChar(std::wstring_view text) { return text.find_first_not_of(L' ') != std::wstring_view::npos; }
