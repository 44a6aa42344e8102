#pragma once
// ZrRecordChanges: the names of the fields that an update of a record
// changed. A volume attaches one to the updates it reports to live queries.
// Record form: "fieldnames", a list of texts (elements named by their index
// as ten-digit decimals, ended by a null field).
//
// Thread safety: a plain value; one thread at a time.

#include <string>
#include <vector>

#include "object/zrobject.h"

class ZrRecordExchange;

class ZrRecordChanges : public ZrObject {
 public:
  ZrRecordChanges() = default;
  explicit ZrRecordChanges(std::vector<std::wstring> fieldNames) : m_fieldNames(std::move(fieldNames)) {}
  ZrRecordChanges(const ZrRecordChanges&) = default;
  ZrRecordChanges& operator=(const ZrRecordChanges&) = default;
  ~ZrRecordChanges() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::vector<std::wstring>& getFieldNames() const { return m_fieldNames; }

 private:
  std::vector<std::wstring> m_fieldNames;
};
