#pragma once
// The small text services of the contact and sharing records: the whitespace
// trim every name setter uses, the ASCII lower-casing of addresses, the one
// e-mail address syntax test of the contact and sharing dialogs, and the ids
// of a user's share collections.
//
// Pure functions over their arguments (the id builders read the id manager's
// current settings), safe on any thread.

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"

// Removes spaces, line feeds, tabs and carriage returns at both ends, in
// place; a text made only of them becomes empty.
void trimWhitespace(std::wstring& text);

// Lower-cases A-Z in place; every other character is left as it is (the
// classic "C" locale's tolower).
void toLowerInPlace(std::wstring& text);

// The e-mail address syntax test. ASCII only: a local part of letters,
// digits and .!#$%&'*+-/=?^_`{|}~ that neither starts nor ends with "."; "@";
// a domain of letters, digits and .-_ that does not start with "." and has
// no "." right before its last one; and a top-level part of 2 to 6 letters.
bool isValidEmailAddress(const std::wstring& address);

// The working DsId of the user's bucket followed by "pending_shares",
// "blocked_shares" or "accepted_shares".
ZrDsId getPendingSharesDsId(int32_t userId);
ZrDsId getBlockedSharesDsId(int32_t userId);
ZrDsId getAcceptedSharesDsId(int32_t userId);
