#include "searchclause/zrsearchqueryspecbase.h"

#include "record/zrobjecttype.h"
#include "search/zrsearchqueryexception.h"

ZrSearchQuerySpecBase::~ZrSearchQuerySpecBase() = default;

std::wstring ZrSearchQuerySpecBase::getClassName() const { return getObjectType().getName(); }

void ZrSearchQuerySpecBase::requireValid() const {
  if (!isValid()) throw ZrSearchQueryException(invalidText());
}

std::wstring ZrSearchQuerySpecBase::invalidText() const { return getClassName() + L" is not valid"; }

ZrSearchQuerySpec::~ZrSearchQuerySpec() = default;

namespace {

// Room for a typical clause, so that it rarely grows.
constexpr size_t kClauseCapacity = 512;

}  // namespace

std::string ZrSearchQuerySpec::toQueryString() const {
  std::string out;
  out.reserve(kClauseCapacity);
  appendQueryString(out);
  return out;
}

void ZrSearchQuerySpec::appendQueryString(std::string& out) const {
  requireValid();
  writeQuery(out);
}

std::string ZrSearchQuerySpec::toFilterString() const {
  std::string out;
  appendFilterString(out);
  return out;
}

void ZrSearchQuerySpec::appendFilterString(std::string& out) const {
  if (!isFilterable()) return;
  requireValid();
  writeFilter(out);
}

ZrSearchQueryFilterSpec::~ZrSearchQueryFilterSpec() = default;

std::string ZrSearchQueryFilterSpec::toFilterString() const {
  std::string out;
  appendFilterString(out);
  return out;
}

void ZrSearchQueryFilterSpec::appendFilterString(std::string& out) const {
  requireValid();
  writeFilter(out);
}
