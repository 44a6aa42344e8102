#pragma once
// ZrUploadReceiver: the service end's file saver of a push: the response
// handler of the "GetFile" with which the service pulls the bytes it lacks
// from the client, storing them into the version's storage key from the
// offset. The stored file is checked against the hash the client pushed
// (not the version's own): a mismatch fails with code 7. It holds the
// push's context (with the group taken out for the saver while it works)
// and the time it was made.
//
// Outcome, each carried to the channel's task group with the group back in
// the context:
//   - all bytes stored and committed: ZrUploadReceiverCompletionTask runs
//     notifyUploadTransferComplete with the elapsed milliseconds;
//   - a failure (the client's status, bad offsets, I/O or storage errors, a
//     hash conflict): ZrUploadReceiverFailureTask answers the push with the
//     status; on code 7 it also removes the stored file and clears the
//     version's upload state (storage key empty, local size 0) and saves
//     the group.
// A receiver deleted before its outcome (the channel dropped its handlers
// at close) frees the push without an answer.
//
// Once all bytes are written the receiver leaves the channel's handlers and
// commits on ZrUploadCommitPool (the syncs of the file and its folder), so
// the input thread goes on with the next version's bytes while this one is
// made durable; its outcome is posted only after the commit returned. A
// receiver whose commit does not run while the channel is up (the channel
// shut down first) gives the bytes of a new file up and answers nothing.
//
// Thread safety: as ZrFileSaver; the commit runs on a thread of the pool
// inside a scope of the channel's weak handle; the tasks run on the
// channel's task group.

#include <cstdint>
#include <memory>

#include "filechannel/zrfilesaver.h"
#include "task/zrtask.h"
#include "util/zrclock.h"

struct ZrPushRequestContext;

class ZrUploadReceiver : public ZrFileSaver {
 public:
  // The context's group goes to the saver until the outcome.
  ZrUploadReceiver(ZrFileChannel* channel, std::unique_ptr<ZrPushRequestContext> context, int64_t offset,
                   int64_t bytes);
  ~ZrUploadReceiver() override;

  void failure(const ZrFileChanStatus& status) override;
  void completion() override;
  // The hash the client pushed; null when it pushed none.
  const ZrObject* expectedHash() const override;

 protected:
  // Detaches and settles on ZrUploadCommitPool.
  void finish() override;

 private:
  std::unique_ptr<ZrPushRequestContext> m_context;
  const ZrClock::TimePoint m_created;
};

class ZrUploadReceiverCompletionTask : public ZrTask {
 public:
  ZrUploadReceiverCompletionTask(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context,
                                 int64_t elapsedMs, int64_t offset, int64_t size);
  ~ZrUploadReceiverCompletionTask() override;
  void execute() override;

 private:
  ZrFileChannel& m_channel;
  std::unique_ptr<ZrPushRequestContext> m_context;
  const int64_t m_elapsedMs;
  const int64_t m_offset;
  const int64_t m_size;
};

class ZrUploadReceiverFailureTask : public ZrTask {
 public:
  ZrUploadReceiverFailureTask(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context,
                              const ZrFileChanStatus& status);
  ~ZrUploadReceiverFailureTask() override;
  void execute() override;

 private:
  ZrFileChannel& m_channel;
  std::unique_ptr<ZrPushRequestContext> m_context;
  const ZrFileChanStatus m_status;
};
