#pragma once
// ZrFileChanMessage: the message forms of the file channel, built for the
// channel that sends them (its id and priority, ZrMessageOrigin).
//
//   form           type                   flags               id           body
//   request        "GetFile"/"PushFile"   0                   0 (*)        ZrFileMsg
//   status reply   the request's type     reply               request's    ZrFileChanStatus
//   file reply     "GetFile"              reply | file part   request's    ZrFileChanStatus
// (*) the channel numbers a request when it sends it and registers its
// response handler under that number. The header status fields stay 0 and
// empty. A body that cannot be parsed is answered by the message parser of
// the protocol (ZrMessageParser) with header status 3 and an empty body.
//
// A file reply carries bytesRequested bytes of the file stored under the
// key, from the offset, behind the body. With bytesRequested -1 the header's
// file length stays -1 and the connection measures the file when it sends
// it; otherwise the stored file is sized first: a key that names no stored
// file throws ZrStorageException (3, "file not found"), another failed
// lookup ZrStorageException (status, "invalid key"), a length beyond the
// stored size ZrIoException "Requested byte count <n> greater than size on
// disk <size>" (logged at error), and a negative offset or a range running
// past the end of the stored file ZrIoException as well. The connection
// reads and sends the range itself, in pieces.
//
// Thread safety: plain functions over the caller's objects; any thread.

#include <cstdint>
#include <memory>
#include <string>

class ZrFileChanStatus;
class ZrFileMsg;
class ZrMessage;
class ZrMessageOrigin;

class ZrFileChanMessage {
 public:
  // The two request types of the channel.
  static constexpr wchar_t kGetFile[] = L"GetFile";
  static constexpr wchar_t kPushFile[] = L"PushFile";

  ZrFileChanMessage() = delete;

  static std::unique_ptr<ZrMessage> makeRequest(const ZrMessageOrigin& channel, const std::wstring& type,
                                                ZrFileMsg& body);
  static std::unique_ptr<ZrMessage> makeStatusReply(const ZrMessageOrigin& channel, const std::wstring& requestType,
                                                    int32_t requestId, ZrFileChanStatus& status);
  static std::unique_ptr<ZrMessage> makeFileReply(const ZrMessageOrigin& channel, ZrFileChanStatus& status,
                                                  const std::wstring& storageKey, int64_t offset,
                                                  int64_t bytesRequested, int32_t requestId);
};
