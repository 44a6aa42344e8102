#pragma once
// ZrFileChannelServiceEnd: the service end's steps of the file channel, owned
// by its ZrFileChannel.
//
// Serving: a client's "GetFile" is answered from the looked-up group (see
// zrgetrequestinfolistener.h) either with a file reply of the version's
// stored file or with a status reply that says why not.
//
// Accepting uploads: a "PushFile" is checked (group, version, quota), its
// stored file prepared and its group saved, the missing range pulled with one
// "GetFile", the version marked present and the group saved again; the push
// is answered once, when it has ended, and leaves the channel's receive set.
// The steps are the push listeners and tasks of this folder; this end holds
// the ones that answer, prepare the stored file and mark the version.
//
// Thread safety: the steps run on the channel's task group. Serving runs
// under the channel lock; the push steps take it in the tables they touch.
// Every answer is counted before it is sent.

#include <cstdint>
#include <memory>
#include <string>

#include "filechannel/zrfilechannel.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreObject;
class ZrFileMsg;
struct ZrPushRequestContext;

class ZrFileChannelServiceEnd {
 public:
  explicit ZrFileChannelServiceEnd(ZrFileChannel& channel);
  ZrFileChannelServiceEnd(const ZrFileChannelServiceEnd&) = delete;
  ZrFileChannelServiceEnd& operator=(const ZrFileChannelServiceEnd&) = delete;

  // ---- Serving ----
  // Answers a "GetFile" with a status reply {code, text} and counts it
  // under the error number.
  void sendGetFileStatus(int32_t code, const std::wstring& text, int32_t messageId, int32_t errorNumber);
  // Serves a "GetFile" from the looked-up object: only the stored file at
  // the key the storage manager derives for the group and version
  // (ZrStorageManager::storageKeyOf), never a key the record names; a
  // version whose file there is missing or not as long as the version is
  // answered {3, "file not available"}.
  void serveFileRequest(const ZrFileMsg& request, int32_t messageId, ZrDatastoreObject* object)
      ZR_EXCLUDES(m_channel.m_lock);

  // ---- Accepting uploads ----
  // Answers the push: a "PushFile" status reply {code, text}, counted under
  // the error number.
  void sendPushResponse(const ZrPushRequestContext& context, int32_t code, const std::wstring& text,
                        int32_t errorNumber);
  // Ends the push: answers it and removes it from the receive set.
  void failPush(const ZrPushRequestContext& context, int32_t code, const std::wstring& text, int32_t errorNumber);
  // The group, quota and preferences are settled: refuses a negative total
  // size {3, "invalid size"}, gives the version the key the storage manager
  // derives for it (whatever key the record named), reconciles what is
  // stored there already (a resumable push of a fully stored file completes
  // without bytes), and saves the group before pulling the missing range.
  void handleStoragePrefsLookup(std::unique_ptr<ZrPushRequestContext> context) ZR_EXCLUDES(m_channel.m_lock);
  // The bytes are in (or none were needed): records the stored size, marks
  // a complete version present on the server with the pushed hash (a stored
  // size that is not the total size rejects the transfer and removes the
  // file), reports "proxy_upload" and saves the group; the save answers.
  void notifyUploadTransferComplete(std::unique_ptr<ZrPushRequestContext> context, int64_t elapsedMs, int64_t offset,
                                    int64_t size, bool complete) ZR_EXCLUDES(m_channel.m_lock);

 private:
  ZrFileChannel& m_channel;
};
