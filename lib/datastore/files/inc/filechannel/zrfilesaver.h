#pragma once
// ZrFileSaver: the response handler of one "GetFile" request, which stores
// the bytes of the reply's file part into the version's storage key through
// a storage write transaction. Both directions receive with it: the client's
// downloads (ZrDownloadReceiver) and the service's pulls during an upload
// (the upload receiver). A subclass says what completion and failure mean.
//
// A reply without a file part ends the transfer: with its own status when
// that is not 0, else with {3, "invalid offsets"}. A reply with a file part
// is delivered in chunks, in order; each chunk must start where the last one
// ended and stay within the expected byte count, else {3, "invalid
// offsets"}. The transaction opens on the first chunk. Once the expected
// count is written the bytes are checked against expectedHash() (Merkle
// tree or SHA-1; a version without a hash is not checked) and then
// committed: a mismatch fails with {7, "File hash conflict"}; otherwise
// completion runs. Any failure runs failure(status) and then the saver asks
// the channel to remove it.
//
// What stays stored: the bytes written before an interruption (the saver
// destroyed before its end, a failure other than a hash conflict) are
// committed under the key, so the next request resumes after them. Bytes
// that conflict with the hash never stay: a whole new file (offset 0) is
// dropped before it replaces anything, so a file stored under the key
// before stays as it was; bytes appended to a stored prefix are removed
// with that prefix.
//
// A version of 4 MiB or more is hashed on a ZrHashPipeline's thread while
// the chunks are written, and its chunks are gathered into writes of 1 MiB
// (the last, shorter, one written before the hash check or at an
// interruption); the hash is drained before it is checked, and a hash that
// failed there counts as a mismatch. The gathered blocks are written by a
// writer thread of their own (a second pipeline), so that the receiving
// thread goes on receiving while the blocks before go to the disk. The
// gathered blocks are the hash's and the writer's input as they are: each
// full block is handed to the hashing thread and to the writer, and is
// gathered into again only once both are done with it (kGatherBlocks of
// them take turns). A write that failed there fails the transfer when the
// next block is gathered or, at the latest, before the range is settled;
// the writer is drained before the transaction is committed, so the bytes
// counted as stored are those it wrote.
//
// The end of a complete range (finish) is a step of its own: here it
// settles at once (close, then completion or failure, then removal); a
// subclass may detach the saver from the channel and settle it elsewhere,
// so that the commit's syncs do not hold up the connection.
//
// Thread safety: chunks and replies arrive on the connection's input thread
// under the channel's dispatch locks, one at a time; the saver works under
// no lock of its own and touches only its members, its transaction and, in
// completion and failure, the channel's task group and locked operations.
// Its hash pipeline's thread touches only the running hash and reads the
// gathered blocks handed to it; its writer's thread reads those blocks and
// writes them through the transaction's handle (which serialises its
// calls), counting what it wrote. A detached
// saver settles on one other thread, the input thread no longer reaching it
// (the pipeline is drained there, after the last bytes were fed).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "exception/zrexception.h"
#include "filemessage/zrfilechanstatus.h"
#include "protocol/zrmessagehandler.h"

class ZrBuf;
class ZrBufPosition;
class ZrFileChannel;
class ZrFileGroup;
class ZrFileInfo;
class ZrHashPipeline;
class ZrObject;
class ZrStorageManager;
class ZrURLStorageTxn;

// A failed step of a file saver, carrying the status the transfer fails with.
class ZrFileSaverException : public ZrException {
 public:
  explicit ZrFileSaverException(const ZrFileChanStatus& status)
      : ZrException(L"ZrFileSaverException", status.getDescrip()), m_status(status) {}
  const ZrFileChanStatus& getStatus() const { return m_status; }

 private:
  ZrFileChanStatus m_status;
};

class ZrFileSaver : public ZrFileHandlerT<ZrFileChannel, ZrFileChanStatus> {
 public:
  // What close reports.
  enum CloseResult : int32_t {
    kClosed = 0,         // committed (or nothing was open)
    kCloseIoError = 1,   // the commit failed
    kCloseConflict = 2,  // the stored contents do not match the version's hash
  };
  // The status of a range that does not fit.
  static constexpr wchar_t kInvalidOffsets[] = L"invalid offsets";
  static constexpr wchar_t kHashConflict[] = L"File hash conflict";
  static constexpr wchar_t kIoError[] = L"I/O error";

  // Whether the stored file at storageKey has the expected hash, computed
  // as a save checks it (a Merkle tree or a SHA-1; a hash of another kind,
  // or none, is not checked). A file that cannot be read does not match.
  static bool storedFileMatches(ZrStorageManager& storage, const std::wstring& storageKey, const ZrObject* expected);

  // The saver of the range [offset, offset + count) of the version under
  // key in the group (owned from now on).
  ZrFileSaver(ZrFileChannel* channel, std::unique_ptr<ZrFileGroup> group, const std::wstring& key, int64_t offset,
              int64_t count);
  // Commits what was written (see above).
  ~ZrFileSaver() override;

  // A reply without a file part: recv with its status and no data.
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileChanStatus> status,
                    ZrConnection* connection) override;
  // A reply the peer answered with an error status in its header: the
  // transfer fails with that status.
  void replyFailed(int32_t status, const std::wstring& text) override;
  // One piece of the file part: recv for each contiguous span of it.
  void handleFileData(ZrMessage& message, ZrConnection* connection, ZrBufPosition& input, uint64_t position,
                      uint64_t count) override;

  // One chunk: length bytes at data's cursor (contiguous), position bytes
  // into the file part; data null and position and length -1 for a reply
  // without a file part. Returns false once the saver has asked the
  // channel to remove it (it may be deleted then: touch nothing).
  virtual bool recv(const ZrFileChanStatus& status, ZrBufPosition* data, int64_t position, int64_t length);

  // The transfer failed / completed; the group may be taken here.
  virtual void failure(const ZrFileChanStatus& status) = 0;
  virtual void completion() = 0;
  // Bytes up to position (within the file) are stored. Does nothing here.
  virtual void progress(int64_t position);
  // The hash the completed file must have; null: not checked. The
  // version's "file_hash_ex" here.
  virtual const ZrObject* expectedHash() const;
  // Whether the stored bytes of a large version are dropped from the page
  // cache once written out, for a receiver that does not read them soon.
  // False here.
  virtual bool dropsStoredFromCache() const;

  // Opens the write transaction (throws ZrStorageException on failure).
  void open();
  // Commits the transaction (abandoned: gives up the bytes of a new file)
  // and, when the range is complete, checks the hash (see CloseResult). An
  // interrupted write from the start is given up when the stored file
  // already holds at least as many bytes.
  CloseResult close(bool abandoned);
  // The size of the version's stored file; -1 when there is none.
  int64_t storedBytes();
  // Throws ZrFileSaverException {3, "invalid offsets"} unless the chunk
  // starts at the bytes written, is not negative and ends within the count.
  void validateOffsets(int64_t position, int64_t length);

  ZrFileChannel* getFileChannel() const { return m_channel; }
  const std::wstring& getKey() const { return m_key; }
  int64_t getOffset() const { return m_offset; }
  int64_t getSize() const { return m_cbsize; }
  int64_t getBytesWritten() const { return m_cbWritten; }
  // The group, while the saver holds it.
  ZrFileGroup* getGroup() const { return m_group.get(); }
  // The version of the key in the group; null once the group is taken or
  // when the group has no such version.
  ZrFileInfo* getVersion() const { return m_group ? m_version : nullptr; }
  std::unique_ptr<ZrFileGroup> takeGroup();
  void giveGroup(std::unique_ptr<ZrFileGroup> group);
  // "path:key" of the version for log lines ("unknown" without a group).
  std::wstring describe() const;

 protected:
  // Asks the channel to remove this saver's response handler (deleting it);
  // nothing once the saver is detached.
  void removeSelf();
  // The expected bytes are all written: settle() here.
  virtual void finish();
  // Closes the complete range and runs completion (the bytes committed) or
  // failure (a hash conflict, {7}; a commit that failed, {4, "I/O error"}),
  // then removeSelf.
  void settle();
  // Takes this saver out of the channel's response handlers and hands it to
  // the caller; null (and nothing changed) when it is not registered.
  std::unique_ptr<ZrFileSaver> detach();

 private:
  class Hashing;

  // Ends the transfer after a failure: failure, keep the valid bytes,
  // remove the saver.
  void fail(const ZrFileChanStatus& status);
  // Feeds the first offset bytes of the stored file to the hash.
  void hashStoredPrefix();
  // Writes the chunk, or gathers it for a large version (writing the
  // gathered bytes once they make a block). Throws ZrIoException or
  // ZrStorageException when a write fails.
  void store(ZrBufPosition& data, int64_t length);
  // Writes the gathered bytes, if any, handing them to the hash thread
  // first when there is one; throws as store does (the bytes are then not
  // counted as stored). With a writer they are handed to it instead.
  void writeGathered();
  // Makes the block to gather into next ready: waits until the hash thread
  // and the writer are done with it and empties it; throws ZrIoException
  // once the writer failed.
  void beginBlock();
  // Waits until the writer has written what it was handed and counts that
  // as stored; throws ZrIoException when a write failed. Nothing without a
  // writer.
  void drainWriter();
  // The writer's step: writes the bytes through the transaction's handle.
  void writeOnWriter(const uint8_t* bytes, size_t length);

  ZrFileChannel* const m_channel;
  std::unique_ptr<ZrFileGroup> m_group;
  const std::wstring m_key;
  ZrFileInfo* m_version = nullptr;
  const int64_t m_offset;
  const int64_t m_cbsize;
  // Bytes of the range received, and of those the bytes written to the
  // transaction (fewer while some are gathered or after a failed write).
  int64_t m_cbWritten = 0;
  int64_t m_cbStored = 0;
  bool m_open = false;
  // Taken out of the channel's handlers (detach).
  bool m_detached = false;
  std::unique_ptr<ZrURLStorageTxn> m_txn;
  // The gathering blocks of a large version, taking turns (one when it is
  // not hashed on a thread); the hash below may still read a block written.
  // Declared before it, so they go after its thread has stopped.
  struct GatherBlock {
    std::unique_ptr<ZrBuf> bytes;
    // The block's ticket with the hash pipeline, while it may be read there.
    uint64_t ticket = 0;
    bool hashing = false;
    // The same with the writer.
    uint64_t writeTicket = 0;
    bool writing = false;
  };
  static constexpr size_t kGatherBlocks = 4;
  std::array<GatherBlock, kGatherBlocks> m_blocks;
  // The writer of a large version's gathered blocks (declared after them, so
  // its thread stops first), and the bytes it wrote (its own until drained).
  std::unique_ptr<ZrHashPipeline> m_writer;
  int64_t m_writerStored = 0;
  size_t m_blockCount = 0;
  // The block being gathered into, its writing position and the bytes in it.
  size_t m_block = 0;
  std::unique_ptr<ZrBufPosition> m_gatherer;
  int64_t m_gatheredBytes = 0;
  std::unique_ptr<Hashing> m_hashing;
  // The status body of the file part being received.
  std::unique_ptr<ZrFileChanStatus> m_partStatus;
};
