#pragma once
// ZrSearchFileNameQuery: a substring query on the file name field: the
// desktop search box's query. It is a ZrSearchSubstringQuery in everything
// but its class (its record carries its own type name).
//
// Thread safety: none; one thread at a time.

#include <string>

#include "searchclause/zrsearchsubstringquery.h"

class ZrSearchFileNameQuery : public ZrSearchSubstringQuery {
 public:
  ZrSearchFileNameQuery() = default;
  explicit ZrSearchFileNameQuery(const std::wstring& word) : ZrSearchSubstringQuery(word) {}
  ZrSearchFileNameQuery(const ZrSearchFileNameQuery&) = default;
  ~ZrSearchFileNameQuery() override;

  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
};
