#pragma once
// The checks the search specifications make of what callers give them
// before anything reaches the search cluster: words (not empty, not longer
// than a limit in UTF-16 units, no tab, line feed or carriage return, not
// only spaces), numbers (a value outside the signed 32-bit range only on a
// date field or a 64-bit integer field) and language codes (1 to 27). A
// failed check raises ZrSearchQueryException through
// raiseSearchQueryException on "datastore.search.query_spec".
//
// Plain functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

class ZrSearchField;

// The language codes: 0 is unset, 1 to 27 name an analyzer.
constexpr int32_t kSearchLanguageNone = 0;
constexpr int32_t kSearchLanguageFirst = 1;
constexpr int32_t kSearchLanguageStandard = 27;

// Raises "<class>(<field>): given word is empty." and the other word texts.
void validateWord(const std::wstring& className, const std::wstring& word, const ZrSearchField& field, uint32_t limit);
// Raises "<field> is 32 bits, so can't query <value> with ZrSearchNumericQuery"
// for a value outside 32 bits on a field that is neither a date nor 64 bits wide.
void checkNumericValue(const ZrSearchField& field, int64_t value);
bool fitsInt32(int64_t value);
bool isValidLanguage(int32_t code);

// Tab, line feed or carriage return anywhere in the text.
bool hasSearchControlChar(std::wstring_view text);
// Not empty and holding a character other than a space.
bool hasMeaningfulChar(std::wstring_view text);
