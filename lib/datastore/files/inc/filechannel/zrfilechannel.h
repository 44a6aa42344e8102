#pragma once
// ZrFileChannel: the message channel that carries file contents between the
// client and the service ("GetFile" and "PushFile", filemessage/). One class
// serves both ends: the client end is made by the sync manager, the service
// end by the object factory under "ZrFileChannel" when a peer asks for a
// channel of that type.
//
// The channel is the state both ends share (ZrFileChannelBase: binding, the
// sessions, the task group, the transfer sets, shutdown), the request
// handlers of "GetFile" and "PushFile", registered at construction, and the
// steps of the two ends, each in an object the channel owns:
//   - the client end (zrfilechannelclientend.h): the uploads it announces
//     and sends, and the downloads it asks for and receives;
//   - the service end (zrfilechannelserviceend.h): the file requests it
//     serves, and the pushes it accepts.
// Every channel has both objects; its End says which one is at work. The
// entry points the sync manager and the tests call are forwarded here.
//
// Thread safety: as ZrFileChannelBase; the ends take the channel lock.

#include <cstdint>
#include <memory>
#include <string>

#include "filechannel/zrfilechannelbase.h"
#include "platform/zrthreadannotations.h"

class ZrFileChannelClientEnd;
class ZrFileChannelServiceEnd;
class ZrFileProgressEvent;
class ZrFileUploadOutcomeListener;
class ZrGetFileRequestHdlr;
class ZrPushFileRequestHdlr;

class ZrFileChannel : public ZrFileChannelBase {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrFileChannel";
  // The aggregation event of every upload the service end completed.
  static constexpr wchar_t kProxyUploadEvent[] = L"proxy_upload";
  // The status with which a closing client end fails its downloads in flight.
  static constexpr int32_t kChannelClosedStatus = 8;

  // The service end (the object factory's form).
  ZrFileChannel();
  // The host is the client end's (see ZrMessageChannel).
  explicit ZrFileChannel(End end, ZrChannelHost* host = nullptr);
  // Closes (deleting the response handlers while the channel is whole),
  // shuts down, then the members.
  ~ZrFileChannel() override;

  std::wstring getTypeName() const override;

  // The channel became closed: handleClose.
  void onClose() override;
  // The client end tells the file cache manager that each reception in
  // flight failed (status 8); the receive set keeps its entries. Then
  // shutdown.
  void handleClose();

  ZrFileChannelClientEnd& clientEnd() { return *m_clientEnd; }
  ZrFileChannelServiceEnd& serviceEnd() { return *m_serviceEnd; }

  // ---- Client end (see zrfilechannelclientend.h) ----
  void downloadFromServer(std::unique_ptr<ZrFileGroup> group, const std::wstring& key);
  void sendDownloadRequest(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_lock);
  void notifyDownloadTransferComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, int64_t offset,
                                      int64_t bytes) ZR_EXCLUDES(m_lock);
  void initiateUpload(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                      std::unique_ptr<ZrFileHash> hash);
  void sendUploadRequest(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                         std::unique_ptr<ZrFileHash> hash) ZR_EXCLUDES(m_lock);
  void notifyTransferProgress(const ZrFileProgressEvent& event) ZR_EXCLUDES(m_lock);
  void handlePushFileResponse(const ZrDsId& groupPath, const std::wstring& key, const ZrFileChanStatus& status)
      ZR_EXCLUDES(m_lock);
  void setUploadOutcomeListener(ZrFileUploadOutcomeListener* listener) ZR_EXCLUDES(m_lock);

 private:
  std::unique_ptr<ZrGetFileRequestHdlr> m_getFileHandler;
  std::unique_ptr<ZrPushFileRequestHdlr> m_pushFileHandler;
  const std::unique_ptr<ZrFileChannelClientEnd> m_clientEnd;
  const std::unique_ptr<ZrFileChannelServiceEnd> m_serviceEnd;
};
