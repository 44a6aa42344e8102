#pragma once
// ZrSearchClusterReply: what the search cluster answered to one search, as
// the side that ran it stores it for the result handlers: the status (0 when
// the cluster answered, otherwise the HTTP error code, also for a failed
// transport), the body (the UTF-8 JSON answer) and the request's id and page
// offset.
//
// A plain value; one thread at a time.

#include <cstdint>
#include <string>

struct ZrSearchClusterReply {
  int32_t status = 0;
  std::string body;
  int32_t requestId = 0;
  int32_t pageOffset = 0;
};
