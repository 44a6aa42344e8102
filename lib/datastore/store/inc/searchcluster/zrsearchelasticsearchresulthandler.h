#pragma once
// ZrSearchElasticSearchResultHandler: turns the search cluster's answer to a
// file and folder search into a ZrSearchResult. A failed request (status not
// 0) gives the error text of searchRequestErrorText; otherwise the answer's
// hits become documents (readFileFolderHits) and "more" tells whether the
// cluster holds hits beyond this page (documents + page offset < total).
// Every failure leaves the error text in the result and "more" false;
// documents read before a failure stay.
//
// A hit becomes a document from its "_id" (the DsId "<bucket>-<unique
// part>"; a hit whose id breaks that convention is logged and skipped), its
// "_score", the stored fields "file", "objtyp", "size", "tmod", "parent",
// "snip" and "props" (every "props." field of the file index, as text or a
// truncated number by the field's kind) and its "highlight" fragments.
// Members of an unexpected JSON type are left at their defaults; a hit that
// is not an object, "fields" or "highlight" that is not one, or a highlight
// entry that is not an array fails the parse.
//
// Static functions; the caller's thread (logger
// "datastore.search.result_handler").

#include <vector>

namespace picojson {
class value;
}

class ZrSearchResult;
struct ZrSearchClusterReply;

class ZrSearchElasticSearchResultHandler {
 public:
  static void handle(const ZrSearchClusterReply& reply, ZrSearchResult& result);
  // The hit reader of the file and folder search.
  static void readFileFolderHits(const std::vector<picojson::value>& hits, ZrSearchResult& result);
};
