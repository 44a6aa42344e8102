#pragma once
// What the two search requests share (private to searchrequest/): the
// clause texts of their debug lines and the lines of an issued request's
// filter and collections.

#include <string>

class ZrLogger;
class ZrSearchQueryData;

namespace zrsearchrequest {

// The query's clause text, or the reason it has none.
std::wstring queryClauseText(const ZrSearchQueryData& data);
// " filter:", " include:" and " exclude:" lines at level debug3.
void logIssuedDetails(ZrLogger* log, const ZrSearchQueryData& data);

}  // namespace zrsearchrequest
