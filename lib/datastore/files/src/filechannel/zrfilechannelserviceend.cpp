/*
 * Takes in files that a peer pushes and serves stored files to a peer that asks for them. For a
 * push, handleStoragePrefsLookup settles the storage key and the range still needed and saves the
 * group; notifyUploadTransferComplete later checks the stored file, records the result and saves
 * the group again. The request context passes between these steps by unique_ptr, so one step at a
 * time owns it. Serving is one step under the channel lock, ending in a file reply or a status
 * reply. Both directions take the storage key from the storage manager and not from the client's
 * record, and status answers are counted before they are sent.
 */
#include "filechannel/zrfilechannelserviceend.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filechannel/zrfilesaver.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zrsendgetfilerequestlistener.h"
#include "filechannel/zrsetpresonserverlistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "filemessage/zrgetfilerange.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "monitor/zraggregationevent.h"
#include "monitor/zrplatformmonitoragent.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "url/zrurldevice.h"

ZrFileChannelServiceEnd::ZrFileChannelServiceEnd(ZrFileChannel& channel) : m_channel(channel) {}

// ---- Accepting uploads ----

void ZrFileChannelServiceEnd::sendPushResponse(const ZrPushRequestContext& context, int32_t code,
                                               const std::wstring& text, int32_t errorNumber) {
  // Does not touch the receive set. A push that fails goes through failPush, which clears its
  // entry first.
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         m_channel.logPrefix() << L"sending push response " << code << L" (" << text << L") for "
                               << context.groupPath().getPath() << L":" << context.key());
  // Counted before it is sent: whoever sees the answer sees it counted.
  m_channel.countResult(code, errorNumber);
  ZrFileChanStatus status(code, text);
  m_channel.sendMessage(
      ZrFileChanMessage::makeStatusReply(m_channel, ZrFileChanMessage::kPushFile, context.messageId, status), nullptr,
      true);
}

// Reads path, key and message id from the context, so it has to be called before the context is
// moved on to a next step.
void ZrFileChannelServiceEnd::failPush(const ZrPushRequestContext& context, int32_t code, const std::wstring& text,
                                       int32_t errorNumber) {
  // The push is over before its answer leaves: whoever sees the answer
  // may push the version again.
  m_channel.removeFromReceiveSet(context.groupPath(), context.key());
  sendPushResponse(context, code, text, errorNumber);
}

// Works out what a push still needs: it checks the version, gives it the service's own storage
// key, finds the missing range and saves the group with a listener that carries that range. Each
// refusal goes through failPush, so the peer gets an answer and the version leaves the receive
// set.
void ZrFileChannelServiceEnd::handleStoragePrefsLookup(std::unique_ptr<ZrPushRequestContext> context) {
  // The push is this step's alone; the tables it touches take the channel
  // lock themselves.
  const ZrDsId& groupPath = context->groupPath();
  const std::wstring& key = context->key();
  ZrFileInfo* version = context->version();
  if (version == nullptr) {
    ZR_LOG_LOC(
        ZrFileChannel::log(), ZR_LOG_ERROR,
        m_channel.logPrefix() << L"handleStoragePrefsLookup: no file info. " << groupPath.getPath() << L":" << key);
    failPush(*context, ZrFileChanStatus::kTemporarySystemError, L"no file info", ZrFileChannelError::kWrongRecord);
    return;
  }
  const int64_t total = version->getTotalSize();
  // The total becomes the byte count of the request below, so a negative one is refused here. 0
  // passes, as an empty file is valid.
  if (total < 0) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"handleStoragePrefsLookup: " << groupPath.getPath() << L":" << key
                                     << L" has the invalid total size " << total);
    failPush(*context, ZrFileChanStatus::kInvalid, L"invalid size", ZrFileChannelError::kNone);
    return;
  }
  // The version's bytes go where the service puts them: the key it derives
  // for the group and version. A key the record holds is a client's word
  // and is replaced before anything is read, written or removed at it.
  std::wstring storageKey;
  std::wstring storageClass;
  if (m_channel.getStorageManager()->storageKeyOf(groupPath, key, storageKey, storageClass) !=
      ZrStorageException::kSuccess) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"handleStoragePrefsLookup: no storage key for " << groupPath.getPath() << L":"
                                     << key);
    failPush(*context, ZrFileChanStatus::kTemporarySystemError, L"file creation failed",
             ZrFileChannelError::kPushCreateFailed);
    return;
  }
  // Set before reconciling, which takes the version as its input and so looks at the file under
  // the service's key.
  version->setStorageKey(storageKey);
  version->setStorageClass(storageClass);
  // The whole file is the default and stands if the requester cannot resume; otherwise the
  // reconciled range replaces it. With 400 of 1000 bytes stored, that would be 600 bytes from
  // offset 400 in place of 1000 from 0.
  int64_t offset = 0;
  int64_t bytes = total;
  if (context->request->getResumption()) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO, m_channel.logPrefix() << L"File resumption IS supported by requester.");
    ZrFileChannel::Reconciled reconciled;
    try {
      reconciled = m_channel.reconcileLocalSize(*version, groupPath, key);
    } catch (const ZrStorageException& e) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"handleStoragePrefsLookup: reconcileLocalSize for " << groupPath.getPath()
                                       << L":" << key << L" failed with exception " << e.text());
      failPush(*context, ZrFileChanStatus::kTemporarySystemError, L"size reconciliation",
               ZrFileChannelError::kPushSizeReconciliation);
      return;
    }
    // A matching size is not enough: the stored size must also be confirmed. An unconfirmed file
    // of 1000 out of 1000 bytes is not marked as complete here and goes on with the reconciled
    // range.
    const bool whole = version->getLocalSize() != -1 && version->getLocalSize() == total && reconciled.confirmed;
    // A file of the full size may still not be the version: bytes appended
    // to a stored prefix are checked only when their transfer settles, and
    // one that never settled (the channel closed meanwhile) leaves them
    // unchecked. Such a file is replaced by the whole version.
    const ZrObject* expected =
        context->request->getHash() != nullptr ? context->request->getHash() : version->getFileHashEx();
    // The hash sent with this push takes precedence over the one in the record. The comparison
    // runs only if whole is true, since && stops early, so a file known to be short is not
    // compared.
    if (whole && !ZrFileSaver::storedFileMatches(*m_channel.getStorageManager(), storageKey, expected)) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"File at " << groupPath.getPath() << L":" << key
                                       << L" has the full size but not the version's hash; requesting it whole");
      // The reconciled range counts the stored bytes as good, so it is set aside and the version
      // is asked for from the start.
      reconciled.offset = 0;
      reconciled.bytes = total;
    } else if (whole) {
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
             m_channel.logPrefix() << L"File at " << groupPath.getPath() << L":" << key
                                   << L" is fully uploaded, but not present on server.  Marking as complete");
      // Set before the context moves away, because the later steps learn from it alone that no
      // bytes had to be transferred. The completion is given an elapsed time of 0 and the full
      // size, and it checks the stored file once more.
      context->avoided = true;
      notifyUploadTransferComplete(std::move(context), 0, 0, total, true);
      return;
    }
    // Reached by a partly stored file and by one whose hash did not match, the latter with the
    // range reset to the whole file.
    offset = reconciled.offset;
    bytes = reconciled.bytes;
  } else {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           m_channel.logPrefix() << L"File resumption is NOT supported by requester.");
  }
  // Reconciling drops a key whose file is longer than the version: the
  // whole file is sent again to the same key.
  version->setStorageKey(storageKey);
  version->setStorageClass(storageClass);
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         m_channel.logPrefix() << L"Requesting " << bytes << L" bytes from offset " << offset << L" of file "
                               << groupPath.getPath() << L":" << key);
  // Taken before the context moves into the listener. The group object itself stays where it is,
  // owned through the listener from then on, so the reference still holds for the save call.
  ZrFileGroup& group = *context->group;
  // The range travels in the listener, which keeps it until the save is answered.
  auto* listener = new ZrSendGetFileRequestListener(m_channel, std::move(context), offset, bytes);
  m_channel.getSession().saveObjectGroupedAsync(group, listener);
  // Counts the push as accepted, although the outcome of the save and the transfer are still
  // ahead.
  m_channel.countResult(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
}

// Records what is really stored. The offset, the size and the elapsed time do not decide anything;
// complete is the caller's claim and is withdrawn if the stored file's size differs from the total
// or is not confirmed. With a context and a version at hand, the group is saved whatever the
// outcome.
void ZrFileChannelServiceEnd::notifyUploadTransferComplete(std::unique_ptr<ZrPushRequestContext> context,
                                                           int64_t elapsedMs, int64_t offset, int64_t size,
                                                           bool complete) {
  if (!context) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"notifyUploadTransferComplete: no request context.");
    return;
  }
  const ZrDsId& groupPath = context->groupPath();
  const std::wstring& key = context->key();
  ZrFileInfo* version = context->version();
  if (version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"notifyUploadTransferComplete: no file info. " << groupPath.getPath());
    return;
  }
  // A copy, because the version's key is cleared on a mismatch while the file at the old key has
  // still to be removed.
  const std::wstring storageKey = version->getStorageKey();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         m_channel.logPrefix() << L"notifyUploadTransferComplete: " << groupPath.getPath() << L":" << key << L" at key "
                               << storageKey << L" from offset " << offset << L" with size " << size << L" in "
                               << elapsedMs << L"ms");
  ZrStorageManager* storage = m_channel.getStorageManager();
  ZrURLStat stat;
  // Tells a size that was obtained from one that was not: after a failure the version's fields
  // stay as they are.
  bool sized = false;
  try {
    storage->stat(storageKey, stat);
    // A negative size is turned into an exception, which the handler just below catches, so both
    // forms of failure skip the update of the version.
    if (stat.size < 0) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"notifyUploadTransferComplete: size () returned -1 for "
                                       << groupPath.getPath() << L":" << key << L" at " << storageKey);
      throw ZrStorageException(ZrStorageException::kNotFound, L"size failed: file does not exist");
    }
    sized = true;
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"notifyUploadTransferComplete: size () failed for " << groupPath.getPath()
                                     << L":" << key << L" with storage exception " << e.text());
  }
  if (sized) {
    version->setLocalSize(stat.size);
    // For a total of 1000 and a stored size of 650, a transfer not claimed as complete keeps its
    // key and the local size 650, from which a later push can resume. If it was claimed as
    // complete, the file contradicts the claim and is dropped.
    if (!(stat.size == version->getTotalSize() && stat.confirmed)) {
      if (complete) {
        ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                   m_channel.logPrefix() << L"size mismatch for file that was supposedly complete: "
                                         << groupPath.getPath() << L":" << key);
        // Key and size are cleared before the removal, so that the record does not lead to the
        // file even if the removal throws. The exception is therefore only logged.
        version->setStorageKey(std::wstring());
        version->setLocalSize(0);
        try {
          storage->remove(storageKey);
        } catch (const ZrStorageException& e) {
          ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                     m_channel.logPrefix()
                         << L"Error deleting storage key in notifyUploadTransferComplete: " << e.text());
        }
      }
      // Keeps the version from being marked as present and the upload from being reported, whether
      // or not the caller claimed completion.
      complete = false;
    }
    if (complete) {
      version->setPresentOnServer(true);
      // serveFileRequest tests this flag: without it, requests for the version would be answered
      // as not available.
      version->setHaveLocalCopy(true);
      version->setLocalCopyReleased(true);
      // The hash that came with the push replaces the recorded one. Without it the recorded hash
      // stays, and the upload still counts as complete.
      if (const ZrFileHash* hash = context->request->getHash()) {
        version->setFileHashEx(hash);
      } else {
        ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                   m_channel.logPrefix() << L"notifyUploadTransferComplete: no file hash available for "
                                         << groupPath.getPath() << L":" << key);
      }
      // Reported for complete uploads only. The transfer time is 0 if handleStoragePrefsLookup
      // found the file already in place.
      ZrAggregationEvent event(ZrFileChannel::kProxyUploadEvent);
      event.addField(L"fileid", context->group->getDsId().getPath());
      event.addIntField(L"userid", m_channel.getUserId());
      event.addIntField(L"size", version->getLocalSize());
      event.addIntField(L"transfer_time", elapsedMs);
      ZrPlatformMonitorAgent::instance()->reportAggregationEvent(event);
    }
  }
  // Partial transfers get here as well, so that their local size is saved. The reference is taken
  // before the context moves into the listener, which then owns the group.
  ZrFileGroup& group = *context->group;
  auto* listener = new ZrSetPresOnServerListener(m_channel, std::move(context));
  m_channel.getSession().saveObjectGroupedAsync(group, listener);
}

// ---- Serving ----

void ZrFileChannelServiceEnd::sendGetFileStatus(int32_t code, const std::wstring& text, int32_t messageId,
                                                int32_t errorNumber) {
  // serveFileRequest calls this with the lock already held, which works because the lock is
  // recursive.
  ZrRecursiveMutexLock lock(m_channel.m_lock);
  ZrFileChanStatus status(code, text);
  // Counted before it leaves: whoever sees the answer sees it counted.
  m_channel.countResult(code, errorNumber);
  m_channel.sendMessage(ZrFileChanMessage::makeStatusReply(m_channel, ZrFileChanMessage::kGetFile, messageId, status),
                        nullptr, true);
}

// Tests the request step by step: the group, the version, its local copy flag, the stored file and
// at last the range. Each refusal answers the message with a status and ends the call. The lock is
// held throughout, also while the reply is handed to the channel.
void ZrFileChannelServiceEnd::serveFileRequest(const ZrFileMsg& request, int32_t messageId, ZrDatastoreObject* object) {
  ZrRecursiveMutexLock lock(m_channel.m_lock);
  const std::wstring path = request.getGroupPath().getPath();
  const std::wstring& key = request.getGroupKey();
  // The cast gives null for a null object as well as for one of another type, so both are answered
  // as an invalid group.
  auto* group = dynamic_cast<ZrFileGroup*>(object);
  if (group == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, m_channel.logPrefix() << L"invalid file group at " << path);
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"invalid or corrupt FileGroup", messageId,
                      ZrFileChannelError::kNone);
    return;
  }
  const ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
  if (version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"invalid file group key " << key << L" for FileGroup " << path);
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"invalid group key", messageId, ZrFileChannelError::kNone);
    return;
  }
  // The record's flag is tested first; the file itself is checked against the total size further
  // down.
  if (!version->hasLocalCopy()) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"file not available locally: " << path << L":" << key);
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"file not available", messageId, ZrFileChannelError::kNone);
    return;
  }
  // Only the version's own stored file (or its transformed form) is served:
  // the key the service derives for the group and version, never the one
  // the record holds (a client may have written it). A file missing or
  // not yet whole is answered with a status, so the connection never
  // fails on a short read.
  std::wstring storageKey;
  std::wstring storageClass;
  // Stays -1 if no storage key is found, since || then skips the size call, and the log line below
  // shows it. A stored file longer than the total is refused just like a shorter one.
  int64_t stored = -1;
  ZrStorageManager* storage = m_channel.getStorageManager();
  if (storage->storageKeyOf(group->getDsId(), key, storageKey, storageClass) != ZrStorageException::kSuccess ||
      storage->size(storageKey, stored) != ZrStorageException::kSuccess || stored != version->getTotalSize()) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"stored file of " << path << L":" << key << L" missing or incomplete ("
                                     << stored << L" of " << version->getTotalSize() << L" bytes)");
    sendGetFileStatus(ZrFileChanStatus::kInvalid, L"file not available", messageId, ZrFileChannelError::kNone);
    return;
  }
  const ZrGetFileRange range = ZrGetFileRange::decide(request, version->getTotalSize(), storageKey);
  // The switch only writes log lines. Whether the request is served, and the status and text of a
  // refusal, come from the range itself.
  switch (range.verdict) {
    case ZrGetFileRange::Verdict::kServe:
      if (request.getTransformType() == ZrFileMsg::kFenOnDemand) {
        ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG1,
               m_channel.logPrefix() << L"Received FENoD request, effective URL = " << range.source);
      }
      break;
    case ZrGetFileRange::Verdict::kFenBadRange:
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"Received FENoD request with invalid size/offset pair. size="
                                       << request.getBytesRequested() << L", offset=" << request.getOffset());
      break;
    case ZrGetFileRange::Verdict::kOffsetMinusOne:
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, m_channel.logPrefix() << L"-1 offset requested (not allowed)");
      break;
    case ZrGetFileRange::Verdict::kNegativeOffset:
    case ZrGetFileRange::Verdict::kOffsetPastEnd:
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"offset " << request.getOffset() << L" is >= file size "
                                       << version->getTotalSize());
      break;
    case ZrGetFileRange::Verdict::kBadLength:
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"Requested length/offset invalid: " << request.getBytesRequested() << L", "
                                       << request.getOffset());
      break;
    case ZrGetFileRange::Verdict::kBadTransform:
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 m_channel.logPrefix() << L"Received Get File request with invalid transform type. type="
                                       << static_cast<int32_t>(request.getTransformType()));
      break;
  }
  if (!range.isServed()) {
    sendGetFileStatus(range.status, range.refusal, messageId, ZrFileChannelError::kNone);
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
         m_channel.logPrefix() << L"Sending file to client: " << range.source << L" (" << range.length << L" bytes)");
  // The source and the limits come from the decided range and not straight from the request, as a
  // transformed file may be read from another place than storageKey.
  ZrFileChanStatus ok(ZrFileChanStatus::kOk, std::wstring());
  try {
    m_channel.sendFileReply(ok, range.source, range.offset, range.length, messageId, nullptr);
    // Counted after the call, unlike the status answers: if sendFileReply throws, the handler
    // counts the failure through sendGetFileStatus, and the request is not also counted as kOk.
    m_channel.countResult(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
  } catch (const ZrIoException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"I/O error, could not send file at " << storageKey << L": " << e.text());
    // The peer gets the same code and text for an I/O error and a storage error; the error number
    // in the counters tells them apart.
    sendGetFileStatus(ZrFileChanStatus::kTemporarySystemError, L"system error", messageId,
                      ZrFileChannelError::kGetFileIo);
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               m_channel.logPrefix() << L"Storage error, could not send file at " << storageKey << L": " << e.text());
    sendGetFileStatus(ZrFileChanStatus::kTemporarySystemError, L"system error", messageId,
                      ZrFileChannelError::kGetFileStorage);
  }
}
