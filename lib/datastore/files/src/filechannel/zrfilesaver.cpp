#include "filechannel/zrfilesaver.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "buf/zrbuf.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrfileprocessor.h"
#include "filehash/zrhashexception.h"
#include "filehash/zrhashpipeline.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "filehash/zrsha1filehash.h"
#include "filemessage/zrfilechannelerror.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "record/zrrecord.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "url/zrurlhandle.h"

namespace {

// The storage status of a content mismatch reported at commit.
constexpr int32_t kStorageContentMismatch = ZrStorageException::kDataMismatch;
// Bytes read at a time when the stored prefix of a resumed range is hashed.
constexpr int64_t kPrefixReadSize = int64_t{1} << 20;
// The ZrBuf chunk size of those reads.
constexpr uint32_t kPrefixChunkSize = 64 * 1024;
// Versions of at least this many bytes are hashed on a thread of their own
// while the receiving thread stores them, and their chunks are gathered into
// writes of kWriteBlock bytes; smaller ones are hashed inline and each chunk
// is written as it comes.
constexpr int64_t kLargeVersionBytes = int64_t{4} << 20;
constexpr uint32_t kWriteBlock = uint32_t{1} << 20;
// The thread that writes a large version's gathered blocks.
constexpr wchar_t kWriterThreadName[] = L"ZrFileWriter";

}  // namespace

// The running hash of the stored file: a Merkle tree or a plain SHA-1,
// whichever the expected hash is; pipelined, it runs on a ZrHashPipeline's
// thread, which reads the saver's gathered blocks (submit) and copies only
// the bytes fed through update.
class ZrFileSaver::Hashing {
 public:
  static std::unique_ptr<Hashing> forExpected(const ZrObject* expected, bool pipelined) {
    std::unique_ptr<Hashing> hashing;
    if (dynamic_cast<const ZrMerkleTreeFileHash*>(expected) != nullptr) {
      hashing = std::make_unique<Hashing>();
      hashing->m_merkle = std::make_unique<ZrMerkleTreeFileHasher>(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    } else if (dynamic_cast<const ZrSHA1FileHash*>(expected) != nullptr) {
      hashing = std::make_unique<Hashing>();
      hashing->m_sha1 = EVP_MD_CTX_new();
      if (hashing->m_sha1 == nullptr || EVP_DigestInit_ex(hashing->m_sha1, EVP_sha1(), nullptr) != 1) return nullptr;
    } else {
      return nullptr;
    }
    if (pipelined) {
      // Without a thread the receiving thread hashes as it goes.
      Hashing* self = hashing.get();
      hashing->m_pipeline = ZrHashPipeline::startOrNull(
          [self](const uint8_t* bytes, size_t length) { self->hashInline(bytes, length); }, ZrFileChannel::log());
    }
    return hashing;
  }
  Hashing() = default;
  ~Hashing() {
    // The pipeline's thread stops before the hash it feeds goes.
    m_pipeline.reset();
    if (m_sha1 != nullptr) EVP_MD_CTX_free(m_sha1);
  }
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  void update(const uint8_t* bytes, size_t length) {
    if (m_pipeline) {
      m_pipeline->feed(bytes, length);
    } else {
      hashInline(bytes, length);
    }
  }
  bool pipelined() const { return m_pipeline != nullptr; }
  // Pipelined only: queues a block the caller keeps unchanged until
  // waitHashed(ticket) has returned.
  uint64_t submit(const uint8_t* bytes, size_t length) { return m_pipeline->submit(bytes, length); }
  void waitHashed(uint64_t ticket) { m_pipeline->waitHashed(ticket); }
  // Whether the hash of what was fed equals the expected one.
  bool matches(const ZrObject* expected) {
    if (m_pipeline && !m_pipeline->drain()) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"Hashing the stored file failed: " << m_pipeline->failure());
      return false;
    }
    const auto* hash = dynamic_cast<const ZrFileHash*>(expected);
    if (hash == nullptr) return false;
    if (m_merkle) {
      const ZrHashBlock root = m_merkle->finish();
      return root.length == hash->getHashLength() &&
             std::memcmp(root.bytes.get(), hash->getHashBytes(), root.length) == 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_sha1, digest, &length) != 1) return false;
    return length == hash->getHashLength() && std::memcmp(digest, hash->getHashBytes(), length) == 0;
  }

 private:
  void hashInline(const uint8_t* bytes, size_t length) {
    if (m_merkle) m_merkle->update(bytes, length);
    if (m_sha1 != nullptr && length > 0) m_ok = m_ok && EVP_DigestUpdate(m_sha1, bytes, length) == 1;
  }

  std::unique_ptr<ZrMerkleTreeFileHasher> m_merkle;
  EVP_MD_CTX* m_sha1 = nullptr;
  bool m_ok = true;
  // Set for a large version; the hash above is then its thread's until drained.
  std::unique_ptr<ZrHashPipeline> m_pipeline;
};

namespace {

// Bytes read at a time when a stored file is hashed whole.
constexpr int64_t kStoredReadSize = int64_t{1} << 20;

}  // namespace

bool ZrFileSaver::storedFileMatches(ZrStorageManager& storage, const std::wstring& storageKey,
                                    const ZrObject* expected) {
  std::unique_ptr<Hashing> hashing = Hashing::forExpected(expected, false);
  if (!hashing) return true;
  try {
    std::unique_ptr<ZrURLStorageTxn> txn;
    if (storage.createReadTxn(storageKey, 0, txn) != 0 || !txn) return false;
    ZrBuf buffer(static_cast<uint32_t>(kStoredReadSize), true);
    for (;;) {
      buffer.clear();
      int64_t count;
      {
        ZrBufPosition to(buffer);
        count = txn->getHandle().read(to, kStoredReadSize);
      }
      if (count < 0) return false;
      if (count == 0) break;
      hashing->update(buffer.makeContiguous()->block.begin(), static_cast<size_t>(count));
    }
    return hashing->matches(expected);
  } catch (const ZrException&) {
    return false;
  } catch (const ZrHashException&) {
    return false;
  }
}

ZrFileSaver::ZrFileSaver(ZrFileChannel* channel, std::unique_ptr<ZrFileGroup> group, const std::wstring& key,
                         int64_t offset, int64_t count)
    : ZrFileHandlerT<ZrFileChannel, ZrFileChanStatus>(L"GetFile", channel),
      m_channel(channel),
      m_group(std::move(group)),
      m_key(key),
      m_offset(offset),
      m_cbsize(count) {
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         L"ZrFileSaver constructor, path " << (m_group ? m_group->getDsId().getPath() : std::wstring(L"unknown"))
                                           << L", key " << m_key << L", offset " << m_offset << L", size " << m_cbsize);
  if (m_group) m_version = m_group->getFileInfoByKey(m_key.c_str());
}

ZrFileSaver::~ZrFileSaver() {
  // An interrupted transfer keeps the bytes it wrote: the next request
  // resumes after them.
  close(false);
}

std::wstring ZrFileSaver::describe() const {
  return (m_group ? m_group->getDsId().getPath() : std::wstring(L"unknown")) + L":" + m_key;
}

std::unique_ptr<ZrFileGroup> ZrFileSaver::takeGroup() { return std::move(m_group); }

void ZrFileSaver::giveGroup(std::unique_ptr<ZrFileGroup> group) {
  m_group = std::move(group);
  m_version = m_group ? m_group->getFileInfoByKey(m_key.c_str()) : nullptr;
}

void ZrFileSaver::progress(int64_t) {}

const ZrObject* ZrFileSaver::expectedHash() const {
  const ZrFileInfo* version = getVersion();
  return version != nullptr ? version->getFileHashEx() : nullptr;
}

bool ZrFileSaver::dropsStoredFromCache() const { return false; }

void ZrFileSaver::removeSelf() {
  // A detached saver belongs to whoever took it.
  if (!m_detached) m_channel->removeResponseHandler(getMessageId());
}

void ZrFileSaver::handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrFileChanStatus> status, ZrConnection*) {
  recv(*status, nullptr, -1, -1);
}

void ZrFileSaver::replyFailed(int32_t status, const std::wstring& text) {
  recv(ZrFileChanStatus(status, text), nullptr, -1, -1);
}

void ZrFileSaver::handleFileData(ZrMessage& message, ZrConnection* connection, ZrBufPosition& input, uint64_t position,
                                 uint64_t count) {
  if (!m_partStatus) {
    // The status body heads the file part; it is parsed once.
    std::unique_ptr<ZrRecord> body = message.releaseRecord();
    std::unique_ptr<ZrObject> object = body ? zr_handler::createObject(*body) : nullptr;
    auto* status = dynamic_cast<ZrFileChanStatus*>(object.get());
    if (status == nullptr) {
      parseFailed(message.getHeader(), connection, body.get());
      return;
    }
    object.release();
    m_partStatus.reset(status);
    m_partStatus->loadOwned(std::move(body));
  }
  if (count == 0) {
    recv(*m_partStatus, &input, static_cast<int64_t>(position), 0);
    return;
  }
  uint64_t done = 0;
  while (done < count) {
    const size_t span = input.readableSpan(static_cast<size_t>(count - done));
    if (span == 0) break;
    if (!recv(*m_partStatus, &input, static_cast<int64_t>(position + done), static_cast<int64_t>(span))) return;
    done += span;
  }
}

bool ZrFileSaver::recv(const ZrFileChanStatus& status, ZrBufPosition* data, int64_t position, int64_t length) {
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG3,
         L"ZrFileSaver::recv received bytes " << (m_offset + position) << L" through " << (m_offset + position + length)
                                              << L" of file " << describe());
  try {
    if (status.getStatus() != ZrFileChanStatus::kOk) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 L"Received file transfer status " << status.getStatus() << L": " << status.getDescrip());
      throw ZrFileSaverException(status);
    }
    if (data == nullptr) throw ZrFileSaverException(ZrFileChanStatus(ZrFileChanStatus::kInvalid, kInvalidOffsets));
    validateOffsets(position, length);
    if (!m_open) open();
    if (length > 0) store(*data, length);
    m_cbWritten += length;
    progress(m_offset + position + length);
    if (m_cbWritten == m_cbsize) {
      // The last gathered bytes are written here, where a failure is
      // reported like any other write's.
      writeGathered();
      drainWriter();
      finish();
      return false;
    }
    return true;
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"Storage exception: " << e.text());
    fail(ZrFileChanStatus(ZrFileChanStatus::kTemporarySystemError, kIoError));
  } catch (const ZrIoException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"I/O exception: " << e.text());
    fail(ZrFileChanStatus(ZrFileChanStatus::kTemporarySystemError, kIoError));
  } catch (const ZrFileSaverException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"ZrFileSaverException");
    fail(e.getStatus());
  }
  return false;
}

void ZrFileSaver::finish() { settle(); }

void ZrFileSaver::settle() {
  const CloseResult result = close(false);
  if (result == kCloseConflict) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"File hash conflict");
    fail(ZrFileChanStatus(ZrFileChanStatus::kHashMismatch, kHashConflict));
    return;
  }
  if (result == kCloseIoError) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, L"I/O exception: Error closing storage transaction");
    fail(ZrFileChanStatus(ZrFileChanStatus::kTemporarySystemError, kIoError));
    return;
  }
  completion();
  removeSelf();
}

std::unique_ptr<ZrFileSaver> ZrFileSaver::detach() {
  std::unique_ptr<ZrResponseHandler> handler = m_channel->takeResponseHandler(getMessageId());
  if (handler.get() != this) {
    // Not this saver's entry (none, or another handler's): left as it was.
    if (handler) m_channel->registerResponseHandler(std::move(handler));
    return nullptr;
  }
  handler.release();
  m_detached = true;
  return std::unique_ptr<ZrFileSaver>(this);
}

void ZrFileSaver::fail(const ZrFileChanStatus& status) {
  // The valid bytes written before the failure stay (a hash conflict has
  // removed them already), and are in place before the failure is told:
  // a fatal one removes the stored file, which a later commit would bring
  // back as a file no record names.
  close(false);
  failure(status);
  removeSelf();
}

void ZrFileSaver::validateOffsets(int64_t position, int64_t length) {
  int64_t end = 0;
  if (position != m_cbWritten || position < 0 || length < 0 || __builtin_add_overflow(position, length, &end) ||
      end > m_cbsize) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               L"ZrFileSaver::validateOffsets - bad offsets for file "
                   << describe() << L" - " << L"pos=" << position << L" m_cbWritten=" << m_cbWritten << L" chunksize="
                   << length << L" m_cbsize=" << m_cbsize);
    throw ZrFileSaverException(ZrFileChanStatus(ZrFileChanStatus::kInvalid, kInvalidOffsets));
  }
}

int64_t ZrFileSaver::storedBytes() {
  const ZrFileInfo* version = getVersion();
  if (version == nullptr || version->getStorageKey().empty()) return -1;
  int64_t size = -1;
  try {
    if (m_channel->getStorageManager()->size(version->getStorageKey(), size) != 0) return -1;
  } catch (const ZrStorageException&) {
    return -1;
  }
  return size;
}

void ZrFileSaver::open() {
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         L"Writing " << m_cbsize << L" bytes at offset " << m_offset << L" to storage key " << m_key);
  const ZrFileInfo* version = getVersion();
  if (version == nullptr) throw ZrStorageException(ZrStorageException::kInvalid, L"no version for " + describe());
  const int32_t status = m_channel->getStorageManager()->createWriteTxn(
      version->getStorageKey(), version->getStorageClass(), m_offset, m_cbsize, m_txn);
  if (status != 0 || !m_txn) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               L"ZrFileSaver::open () - createWriteTxn failed with status " << status);
    throw ZrStorageException(status, L"createWriteTxn failed");
  }
  m_open = true;
  // The handle makes its file at the first write: an empty version has
  // none, and would leave no file behind at the commit.
  if (m_offset == 0 && m_cbsize == 0 && !m_txn->getHandle().open(ZrURLMode::kWrite)) {
    throw ZrIoException(L"cannot create the empty file of " + describe());
  }
  const ZrObject* expected = expectedHash();
  m_hashing = expected != nullptr && m_offset + m_cbsize == version->getTotalSize()
                  ? Hashing::forExpected(expected, version->getTotalSize() >= kLargeVersionBytes)
                  : nullptr;
  if (version->getTotalSize() >= kLargeVersionBytes) {
    if (dropsStoredFromCache()) m_txn->getHandle().dropWrittenFromCache();
    // Without a thread to be had, the blocks are written here.
    m_writerStored = m_cbStored;
    m_writer =
        ZrHashPipeline::startOrNull([this](const uint8_t* bytes, size_t length) { writeOnWriter(bytes, length); },
                                    ZrFileChannel::log(), kWriterThreadName);
    // The hashing thread and the writer may still read the blocks handed to
    // them last: they take turns. Seekable, a block keeps its bytes after
    // they are written.
    m_blockCount = (m_hashing && m_hashing->pipelined()) || m_writer ? kGatherBlocks : 1;
    for (size_t i = 0; i < m_blockCount; ++i) m_blocks[i].bytes = std::make_unique<ZrBuf>(kWriteBlock, true);
  }
  if (!m_hashing) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2, L"No hash check for the stored file of " << describe());
  } else if (m_offset > 0) {
    hashStoredPrefix();
  }
}

void ZrFileSaver::store(ZrBufPosition& data, int64_t length) {
  // Hashed as it comes, unless the gathered blocks go to the hash thread.
  if (m_hashing && !m_hashing->pipelined()) m_hashing->update(data.cursor(), static_cast<size_t>(length));
  if (m_blockCount == 0) {
    if (!m_txn->getHandle().write(data, length)) throw ZrIoException(L"write to storage failed");
    m_cbStored += length;
    return;
  }
  // Each block fills one chunk of its buffer: one write call.
  while (length > 0) {
    if (m_gatheredBytes == 0) beginBlock();
    const int64_t take = std::min(length, int64_t{kWriteBlock} - m_gatheredBytes);
    ZrBuf::copyExact(data, *m_gatherer, static_cast<size_t>(take));
    m_gatheredBytes += take;
    length -= take;
    if (m_gatheredBytes == kWriteBlock) writeGathered();
  }
}

void ZrFileSaver::beginBlock() {
  GatherBlock& block = m_blocks[m_block];
  if (block.hashing) {
    m_hashing->waitHashed(block.ticket);
    block.hashing = false;
  }
  if (block.writing) {
    m_writer->waitHashed(block.writeTicket);
    block.writing = false;
  }
  if (m_writer && m_writer->failed()) throw ZrIoException(L"write to storage failed");
  m_gatherer.reset();
  block.bytes->clear();
  m_gatherer = std::make_unique<ZrBufPosition>(*block.bytes);
}

void ZrFileSaver::writeGathered() {
  if (m_gatheredBytes == 0) return;
  const int64_t bytes = std::exchange(m_gatheredBytes, 0);
  GatherBlock& block = m_blocks[m_block];
  m_block = (m_block + 1) % m_blockCount;
  if (m_hashing && m_hashing->pipelined()) {
    // Hashed on the other thread while it is written here.
    ZrBufPosition reader(*block.bytes);
    int64_t handed = 0;
    while (handed < bytes) {
      const size_t span = reader.readableSpan(static_cast<size_t>(bytes - handed));
      if (span == 0) break;
      block.ticket = m_hashing->submit(reader.cursor(), span);
      block.hashing = true;
      reader.consume(span);
      handed += static_cast<int64_t>(span);
    }
  }
  if (m_writer) {
    // Written on the writer's thread while the next block is gathered.
    ZrBufPosition reader(*block.bytes);
    int64_t handed = 0;
    while (handed < bytes) {
      const size_t span = reader.readableSpan(static_cast<size_t>(bytes - handed));
      if (span == 0) break;
      block.writeTicket = m_writer->submit(reader.cursor(), span);
      block.writing = true;
      reader.consume(span);
      handed += static_cast<int64_t>(span);
    }
    return;
  }
  ZrBufPosition reader(*block.bytes);
  if (!m_txn->getHandle().write(reader, bytes)) throw ZrIoException(L"write to storage failed");
  m_cbStored += bytes;
}

void ZrFileSaver::drainWriter() {
  if (!m_writer) return;
  const bool written = m_writer->drain();
  m_cbStored = m_writerStored;
  if (!written) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               L"Writing the stored file of " << describe() << L" failed: " << m_writer->failure());
    throw ZrIoException(L"write to storage failed");
  }
}

void ZrFileSaver::writeOnWriter(const uint8_t* bytes, size_t length) {
  if (!writeToHandle(bytes, static_cast<int64_t>(length), m_txn->getHandle())) {
    throw ZrIoException(L"write to storage failed");
  }
  m_writerStored += static_cast<int64_t>(length);
}

void ZrFileSaver::hashStoredPrefix() {
  const ZrFileInfo* version = getVersion();
  std::unique_ptr<ZrURLStorageTxn> read;
  const int32_t status = m_channel->getStorageManager()->createReadTxn(version->getStorageKey(), 0, read);
  if (status != 0 || !read) throw ZrStorageException(status, L"cannot read the stored bytes of " + describe());
  int64_t left = m_offset;
  while (left > 0) {
    ZrBuf buffer(kPrefixChunkSize, false);
    ZrBufPosition to(buffer);
    const int64_t got = read->getHandle().read(to, std::min(left, kPrefixReadSize));
    if (got <= 0) throw ZrIoException(L"short read of the stored bytes of " + describe());
    ZrBufPosition from(buffer);
    int64_t fed = 0;
    while (fed < got) {
      const size_t span = from.readableSpan(static_cast<size_t>(got - fed));
      if (span == 0) break;
      m_hashing->update(from.cursor(), span);
      from.consume(span);
      fed += static_cast<int64_t>(span);
    }
    left -= got;
  }
  read->commit();
}

ZrFileSaver::CloseResult ZrFileSaver::close(bool abandoned) {
  if (!m_open) return kClosed;
  // Gathered bytes of an interrupted transfer are stored like the others.
  try {
    writeGathered();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               L"ZrFileSaver::close () - could not store the last bytes of " << describe() << L": " << e.text());
  }
  try {
    drainWriter();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               L"ZrFileSaver::close () - could not store the bytes of " << describe() << L": " << e.text());
  }
  // The writer is done with the transaction and the blocks.
  m_writer.reset();
  const bool complete = m_cbStored == m_cbsize;
  // An interrupted write from the start replaces the stored file only when
  // it holds more: another transfer of the version may have finished (or
  // got further) meanwhile, and its bytes must not be cut back.
  if (!complete && !abandoned && m_offset == 0 && storedBytes() >= m_cbStored) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO,
           L"ZrFileSaver::close () - keeping the longer stored file of " << describe() << L", dropping " << m_cbStored
                                                                         << L" bytes written");
    abandoned = true;
  }
  // The hash is checked before the bytes are committed: a whole new file
  // that conflicts is dropped unseen, so a stored file it would have
  // replaced (an acknowledged one among them) stays as it was.
  const bool mismatch = complete && !abandoned && m_hashing && !m_hashing->matches(expectedHash());
  const bool dropped = mismatch && m_offset == 0;
  if (dropped) abandoned = true;
  CloseResult result = mismatch ? kCloseConflict : kClosed;
  try {
    m_txn->setClose(abandoned);
    // A write that could not be completed is an I/O failure of the close.
    if (!m_txn->commit() && !mismatch) result = kCloseIoError;
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               L"ZrFileSaver::close () - storageTxn::commit () failed for " << describe() << L" with storage exception "
                                                                            << e.text());
    if (!mismatch) result = e.getStatus() == kStorageContentMismatch ? kCloseConflict : kCloseIoError;
  }
  m_txn.reset();
  m_open = false;
  // The hashing thread stops before the blocks it may read go.
  m_hashing.reset();
  m_gatherer.reset();
  for (GatherBlock& block : m_blocks) block = GatherBlock{};
  m_blockCount = 0;
  m_block = 0;
  m_gatheredBytes = 0;
  // Bytes appended to a stored prefix that conflict leave with it.
  if (result == kCloseConflict && !dropped) {
    // No bytes that conflict with the version stay under its key.
    const ZrFileInfo* version = getVersion();
    if (version != nullptr && !version->getStorageKey().empty()) {
      try {
        m_channel->getStorageManager()->remove(version->getStorageKey());
      } catch (const ZrStorageException& e) {
        ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                   L"could not remove the conflicting file of " << describe() << L": " << e.text());
      }
    }
  }
  return result;
}
