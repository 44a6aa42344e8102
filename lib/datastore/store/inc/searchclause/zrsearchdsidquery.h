#pragma once
// ZrSearchDsIdQuery: documents by their datastore ids. Record: "idxcat"
// (text, the index type) and "dsids" (list of paths), both required. Valid
// when there is an id; filterable (the filter clause is the query clause).
// Clause: "ids":{"type":"<bucket of the first id>","values":["<last
// component>",...]}. The first id must be a valid DsId (ZrDsIdException
// otherwise); an id without "/" is used whole and logged as ill-formed.
//
// Thread safety: none; one thread at a time.

#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchDsIdQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchDsIdQuery() = default;
  ZrSearchDsIdQuery(std::wstring indexType, std::vector<ZrDsId> dsids)
      : m_idxcat(std::move(indexType)), m_dsids(std::move(dsids)) {}
  ZrSearchDsIdQuery(const ZrSearchDsIdQuery&) = default;
  ~ZrSearchDsIdQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override { return !m_dsids.empty(); }
  bool isFilterable() const override { return true; }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  std::wstring m_idxcat;
  std::vector<ZrDsId> m_dsids;
};
