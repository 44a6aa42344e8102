#pragma once
// ZrGetFileRange: what the answering end serves for a "GetFile" request on a
// version of a given total size: the source (the version's storage key, or
// the FEN-on-demand URL of a transformed download) with offset and length,
// or the refusal, always a status reply {3, text}.
//
// Plain requests (transform type 0):
//   offset -1                                   "invalid offset -1"
//   offset below -1                             "invalid offset"
//   total size not 0 and offset >= total size   "invalid offset"
//   length below -1                             "invalid request length/offset"
//   offset + length > total size                "invalid request length/offset"
// else served from the storage key at the offset; length -1 asks for the
// rest of the file, and on a version of size 0 any range from offset 0 is
// served. The sum is judged without overflowing, so a peer's huge length is
// refused, not wrapped into range.
// Transformed requests (type 1) need a query, offset 0 and length -1
// ("Incompatible size/offset for FENoD request" otherwise) and are served
// from assembleFENUrl(storage key, query) with offset 0 and length -1. Type 1
// without a query, and any other type: "Invalid transform type for Get File
// request".
//
// Thread safety: decide reads only its arguments and the FEN base URL
// (ZrFileChannelConfig); any thread.

#include <cstdint>
#include <string>

class ZrFileMsg;

struct ZrGetFileRange {
  // Why a request is refused, so that the caller can log its own line.
  enum class Verdict {
    kServe,
    kOffsetMinusOne,
    kNegativeOffset,
    kOffsetPastEnd,
    kBadLength,
    kFenBadRange,
    kBadTransform,
  };

  Verdict verdict = Verdict::kServe;
  // Served: kOk; refused: kInvalid (ZrFileChanStatus codes).
  int32_t status = 0;
  // The text of the refusal's status reply; empty when served.
  std::wstring refusal;
  // What is served: storage key or URL, offset and length (-1: to the end).
  std::wstring source;
  int64_t offset = 0;
  int64_t length = 0;

  bool isServed() const { return verdict == Verdict::kServe; }

  static ZrGetFileRange decide(const ZrFileMsg& request, int64_t totalSize, const std::wstring& storageKey);
};
