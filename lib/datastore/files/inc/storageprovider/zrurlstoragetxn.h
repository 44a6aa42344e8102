#pragma once
// ZrURLStorageTxn: the transaction a storage provider hands out on one stored
// file. It owns a URL handle on the key's URL (with the start offset and the
// expected size; the providers make it throwing, as every storage failure is
// thrown); the caller reads, writes, sizes and stats the file through
// that handle and commits, which closes the handle and so completes a write
// (a new file is renamed into place). Only commit completes a write: a
// transaction deleted without commit is given up (the handle closes with
// abort: a new file's temporary is removed and the stored file stays as it
// was; an append keeps the bytes written in place, for the next transfer to
// resume), and nothing leaves the destructor. Setting the close flag before
// committing gives up a write the same way, so a failed transfer never
// completes a file.
//
// It is also the connection's read transaction (ZrStorageTxn): the size from
// its offset and reads into a message buffer.
//
// Thread safety: one thread at a time; the owner deletes it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/zrstoragetxn.h"
#include "url/zrurlhandle.h"

class ZrURLStorageTxn : public ZrStorageTxn {
 public:
  ZrURLStorageTxn(const ZrURL& url, bool noException, int64_t offset, int64_t size);
  // The same over a device built by the caller, which starts at offset.
  ZrURLStorageTxn(const ZrURL& url, std::unique_ptr<ZrURLDevice> device, bool noException, int64_t offset);
  ~ZrURLStorageTxn() override;
  ZrURLStorageTxn(const ZrURLStorageTxn&) = delete;
  ZrURLStorageTxn& operator=(const ZrURLStorageTxn&) = delete;

  // Closes the handle, passing the close flag, and sets committed. True when
  // the handle closed cleanly; a write that could not be completed (the
  // file not synced or renamed into place, an upload the server did not
  // confirm) is thrown as ZrStorageException (false, logged, only from a
  // transaction built with noException set).
  virtual bool commit();

  ZrURLHandle& getHandle() { return m_handle; }
  bool isCommitted() const { return m_committed; }
  void setClose(bool close) { m_close = close; }
  // Where in the file the transaction starts.
  int64_t getOffset() const { return m_offset; }

  int64_t getSize() override;
  int64_t read(ZrBufPosition& to, size_t n) override;

 private:
  ZrURLHandle m_handle;
  bool m_committed = false;
  bool m_close = false;
  int64_t m_offset;
};
