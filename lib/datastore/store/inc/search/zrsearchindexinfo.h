#pragma once
// ZrSearchIndexInfo: the description of one server-side search index that a
// search request carries: the index type ("f" or "u"), the flag "rt" and the
// implicit filter field, the field by which the searching side restricts
// every search of that index (the bucket id for the file index; an empty
// field, no restriction, for the user index). The two descriptions the
// system uses are constants of zrsearchfields.h.
//
// Record: "type" (text), "rt" (bool) and "impFilt" (nested ZrSearchField),
// all required.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>

#include "object/zrobject.h"
#include "search/zrsearchfield.h"

class ZrSearchIndexInfo : public ZrObject {
 public:
  // Empty type, "rt" false, an empty implicit filter field.
  ZrSearchIndexInfo() = default;
  ZrSearchIndexInfo(const ZrSearchField& implicitFilter, std::wstring type, bool rt);
  ZrSearchIndexInfo(const ZrSearchIndexInfo&) = default;
  ZrSearchIndexInfo& operator=(const ZrSearchIndexInfo&) = default;
  ~ZrSearchIndexInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  // Type, "rt" and implicit filter (by field equality) equal those of the
  // file index description.
  bool isFileIndex() const;

  const std::wstring& getType() const { return m_type; }
  bool getRt() const { return m_rt; }
  const ZrSearchField& getImplicitFilter() const { return m_implicitFilter; }

 private:
  std::wstring m_type;
  bool m_rt = false;
  ZrSearchField m_implicitFilter;
};
