#pragma once
// ZrSearchClusterDocument: one document of the search cluster stand-in's
// index, as the records of the service's volume become documents
// (ZrSearchClusterRecords) and the index stores them (ZrSearchClusterIndex):
// the index type ("f" or "u"), the document id ("<bucket>-<unique part>",
// the cluster's convention for datastore ids) and the values by field name
// (names of the field table only): numbers for integer and date fields,
// texts for the others (several for a multi-valued field). A field without
// a value is missing from the document.
//
// Thread safety: a plain value.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ZrSearchClusterDocument {
  std::string indexType;
  std::string id;
  std::map<std::string, int64_t> numbers;
  std::map<std::string, std::vector<std::wstring>> texts;
};
