#pragma once
// ZrFileChannelClientEnd: the client end's steps of the file channel, owned
// by its ZrFileChannel.
//
// Uploads: an upload is announced with "PushFile"; the service asks for the
// bytes it lacks with "GetFile", answered with a file reply read from the
// version's storage key; the service's answer to "PushFile" ends it (codes 0
// and 6 complete it, any other fails it) and is handed to the outcome
// listener. The uploads in flight are the channel's upload map.
//
// Downloads: the sync manager asks for a version's bytes; the end sends
// "GetFile" for the range it lacks and stores the reply through a
// ZrDownloadReceiver; the completion records the stored size in the group and
// tells the file cache manager. The downloads in flight are the channel's
// receive set; those handed over and not sent yet are kept apart, so that a
// close tells the file cache manager of them too.
//
// Thread safety: the steps run on the channel's task group; the tables are
// read under the channel lock, and no I/O or file cache call is made under
// it. The outcome listener alone is called under it (see
// setUploadOutcomeListener).

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "dsid/zrdsid.h"
#include "filechannel/zrfilechannel.h"
#include "platform/zrthreadannotations.h"

class ZrDsId;
class ZrFileChanStatus;
class ZrFileGroup;
class ZrFileHash;
class ZrFileInfo;
class ZrFileMsg;
class ZrFileProgressEvent;
class ZrFileUploadOutcomeListener;

class ZrFileChannelClientEnd {
 public:
  explicit ZrFileChannelClientEnd(ZrFileChannel& channel);
  ZrFileChannelClientEnd(const ZrFileChannelClientEnd&) = delete;
  ZrFileChannelClientEnd& operator=(const ZrFileChannelClientEnd&) = delete;

  // ---- Downloads ----
  // Queues sendDownloadRequest on the task group; the group is the
  // channel's from the call on. Once the channel has closed, the download
  // is reported failed instead (status 8, on a thread of its own).
  void downloadFromServer(std::unique_ptr<ZrFileGroup> group, const std::wstring& key) ZR_EXCLUDES(m_channel.m_lock);
  // Enters the version into the receive set (a version being received
  // already is dropped), reconciles the stored size (a version stored in
  // full completes at once), makes its stored file when it has none and
  // saves the group with it, and sends "GetFile" for the rest. A failure
  // before sending leaves the receive set and tells the file cache manager
  // (not fatal, status 0).
  void sendDownloadRequest(const std::wstring& key, std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_channel.m_lock);
  // Records the bytes stored (offset + bytes) in the group and saves it
  // (waiting for the save): a complete version gets "have_local_copy" and
  // goes to notifyDownloadComplete; a group deleted meanwhile goes to
  // notifyDownloadVersionObsolete; a partial one stays for the next request
  // and keeps its receive-set entry, for the close that interrupted it to
  // report.
  void notifyDownloadTransferComplete(const std::wstring& key, std::unique_ptr<ZrFileGroup> group, int64_t offset,
                                      int64_t bytes) ZR_EXCLUDES(m_channel.m_lock);
  // A download failed: leaves the receive set and tells the file cache
  // manager (fatal unless the code is 4). On the task group: the receiver
  // fails on the connection's thread, where the channel lock is not taken.
  void queueDownloadFailure(std::unique_ptr<ZrFileGroup> group, const std::wstring& key, int32_t code);
  // The channel closed: tells the file cache manager that each reception in
  // flight, and each download handed over and not sent yet, failed (status
  // 8); the receive set keeps its entries.
  void failReceptionsInFlight() ZR_EXCLUDES(m_channel.m_lock);

  // ---- Uploads ----
  // Announces the version: queues sendUploadRequest on the task group. The
  // info and the hash (may be null) are the channel's from the call on.
  void initiateUpload(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                      std::unique_ptr<ZrFileHash> hash);
  // Posts the first status event, enters the upload into the upload map and
  // sends "PushFile" {path, key, 0, total size, hash}. Nothing without info.
  void sendUploadRequest(const ZrDsId& groupPath, const std::wstring& key, std::unique_ptr<ZrFileInfo> info,
                         std::unique_ptr<ZrFileHash> hash) ZR_EXCLUDES(m_channel.m_lock);
  // The service asks ("GetFile") for a range of a version being uploaded:
  // queues uploadToServer on the task group.
  void queueUploadToServer(std::unique_ptr<ZrFileMsg> request, int32_t requestId);
  // Answers the request with a file reply of the upload's stored file, or
  // with status 4 when the upload is unknown or its bytes cannot be read.
  void uploadToServer(const ZrFileMsg& request, int32_t requestId) ZR_EXCLUDES(m_channel.m_lock);
  // A file reply's progress: a status event of the upload whose storage
  // key is being sent (differential sync's "signature" and "delta" get none).
  void notifyTransferProgress(const ZrFileProgressEvent& event) ZR_EXCLUDES(m_channel.m_lock);
  // The service's answer to "PushFile": forgets the upload and tells the
  // outcome listener (quota refusals also go to the client file quota
  // manager).
  void handlePushFileResponse(const ZrDsId& groupPath, const std::wstring& key, const ZrFileChanStatus& status)
      ZR_EXCLUDES(m_channel.m_lock);
  // The receiver of upload outcomes (not owned; null for none). It is called
  // only while set, under the channel lock on the channel's task group;
  // once this returns with null no call is running or follows.
  void setUploadOutcomeListener(ZrFileUploadOutcomeListener* listener) ZR_EXCLUDES(m_channel.m_lock);

 private:
  // Posts the status event of an upload at position of total bytes.
  void postUploadStatus(const ZrDsId& groupPath, const std::wstring& key, int64_t position, int64_t total);

  ZrFileChannel& m_channel;
  ZrFileUploadOutcomeListener* m_uploadOutcomeListener ZR_GUARDED_BY(m_channel.m_lock) = nullptr;
  // Transfer paths of the downloads handed over whose request task has not
  // run yet (a version handed over twice is here twice). A close drops
  // their tasks unrun, so it reports them as it reports receptions.
  std::multiset<ZrDsId> m_unsentDownloads ZR_GUARDED_BY(m_channel.m_lock);
  // Set once the close has told of the downloads in flight; a download
  // handed over afterwards is reported failed at once.
  bool m_closed ZR_GUARDED_BY(m_channel.m_lock) = false;
};
