#pragma once
// ZrSearchClusterRequest: the body of one search request to the search
// cluster, assembled around the clauses the specifications render
// (searchclause/): the query, a filter that holds the index's implicit
// restriction and the request's own filter, the page and the sort:
//
//   {"query":{<query>},"filter":{<filter>},"from":<offset>,"size":<size>,
//    "sort":[{"<field>":"asc"|"desc"},...],"fields":[...]}
//
// For the file and folder index the implicit restriction is the target
// bucket ("term" on "bid"), so the cluster hands back only that bucket's
// documents, whatever the request names; with the request's filter both
// are joined in an "and" filter. The user index has no restriction. A sort
// element's order code 0 sorts ascending, any other descending; "sort" is
// written only for a non-empty sort. A file and folder search names the
// stored fields its hits are read by (file, objtyp, size, tmod, parent,
// snip and props), so the cluster sends no others; a user search names
// none (its hits are read by id). Field names come from the field table
// and every text through ZrSearchJson (zrsearchjson.h).
//
// A request whose specifications do not render throws their
// ZrSearchQueryException.
//
// Static functions; any thread.

#include <cstdint>
#include <span>
#include <string>

class ZrSearchQueryData;
enum class ZrSearchFieldId : uint8_t;

class ZrSearchClusterRequest {
 public:
  static constexpr int32_t kAscending = 0;

  // The file and folder search of the bucket.
  static std::string fileFolderBody(const ZrSearchQueryData& data, int32_t bucket);
  // The user search.
  static std::string userBody(const ZrSearchQueryData& data);

 private:
  static std::string body(const ZrSearchQueryData& data, const std::string& implicitFilter,
                          std::span<const ZrSearchFieldId> hitFields);
};
