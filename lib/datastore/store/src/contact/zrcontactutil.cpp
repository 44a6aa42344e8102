/*
 * Offers text clean-up and an email syntax check for contacts, and gets the ids of a user's share
 * lists from ZrDsIdManager. The text functions know ASCII only and do not depend on the locale.
 */
#include "contact/zrcontactutil.h"

#include <cstring>
#include <string_view>

#include "dsid/zrdsidmanager.h"

namespace {

constexpr wchar_t kWhitespace[] = L" \n\t\r";

bool isAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool isAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Letters, digits and the twenty specials allowed in a local part.
bool isLocalPartUnit(wchar_t c) {
  static constexpr wchar_t kSpecials[] = L".!#$%&'*+-/=?^_`{|}~";
  // The zero test is needed because wcschr also finds the terminating null of kSpecials.
  return isAsciiLetter(c) || isAsciiDigit(c) || (c != 0 && std::wcschr(kSpecials, c) != nullptr);
}

bool isDomainUnit(wchar_t c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == L'.' || c == L'-' || c == L'_'; }

}  // namespace

void trimWhitespace(std::wstring& text) {
  const size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::wstring::npos) {
    text.clear();
    return;
  }
  text.erase(0, first);
  // A non-blank character is known to exist, so the search cannot fail. For " Ann \n" the first
  // erase leaves "Ann \n", the last match is at 2, and erasing from 3 leaves "Ann".
  text.erase(text.find_last_not_of(kWhitespace) + 1);
}

void toLowerInPlace(std::wstring& text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
}

bool isValidEmailAddress(const std::wstring& address) {
  const size_t n = address.size();
  if (n == 0 || address[0] == L'.' || address[0] == L'@') return false;

  // Local part, up to the "@".
  size_t at = 0;
  while (at < n && isLocalPartUnit(address[at])) ++at;
  if (at == n || address[at] != L'@' || at == 0 || address[at - 1] == L'.') return false;

  // Domain, with its last dot.
  const std::wstring_view domain = std::wstring_view(address).substr(at + 1);
  const size_t lastDot = domain.rfind(L'.');
  // For "a@" the domain is empty and rfind fails, so domain[0] is not read.
  if (lastDot == std::wstring_view::npos || lastDot == 0 || domain[0] == L'.') return false;
  for (size_t i = 0; i < lastDot; ++i) {
    if (!isDomainUnit(domain[i])) return false;
  }
  // Rejects "x..co", where another dot stands right before the last one.
  if (domain[lastDot - 1] == L'.') return false;

  // Top-level part: 2 to 6 letters up to the end.
  const std::wstring_view top = domain.substr(lastDot + 1);
  if (top.size() < 2 || top.size() > 6) return false;
  for (wchar_t c : top) {
    if (!isAsciiLetter(c)) return false;
  }
  return true;
}

ZrDsId getPendingSharesDsId(int32_t userId) {
  ZrDsId id;
  ZrDsIdManager::instance()->getPendingSharesDsId(id, userId);
  return id;
}

ZrDsId getBlockedSharesDsId(int32_t userId) {
  ZrDsId id;
  ZrDsIdManager::instance()->getBlockedSharesDsId(id, userId);
  return id;
}

ZrDsId getAcceptedSharesDsId(int32_t userId) {
  ZrDsId id;
  ZrDsIdManager::instance()->getAcceptedSharesDsId(id, userId);
  return id;
}
