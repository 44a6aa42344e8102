#pragma once
// ZrURLStorageTxn: the transaction a storage provider hands out on one stored
// file. It owns a URL handle on the key's URL (made with the provider's
// exceptions mode as its no-exception flag, the start offset and the
// expected size); the caller reads, writes, sizes and stats the file through
// that handle and commits, which closes the handle. A transaction deleted
// without commit is committed by its destructor; an exception from that
// commit is logged and swallowed. Setting the close flag before committing
// gives up a write (the handle closes with abort), so a failed transfer never
// completes a file.
//
// It is also the connection's read transaction (ZrStorageTxn): the size from
// its offset and reads into a message buffer.
//
// Thread safety: one thread at a time; the owner deletes it.

#include <cstddef>
#include <cstdint>

#include "protocol/zrstoragetxn.h"
#include "url/zrurlhandle.h"

class ZrURLStorageTxn : public ZrStorageTxn {
 public:
  ZrURLStorageTxn(const ZrURL& url, bool noException, int64_t offset, int64_t size);
  ~ZrURLStorageTxn() override;
  ZrURLStorageTxn(const ZrURLStorageTxn&) = delete;
  ZrURLStorageTxn& operator=(const ZrURLStorageTxn&) = delete;

  // Closes the handle, passing the close flag; sets committed; true.
  virtual bool commit();

  ZrURLHandle& getHandle() { return m_handle; }
  bool isCommitted() const { return m_committed; }
  void setClose(bool close) { m_close = close; }

  int64_t getSize() override;
  int64_t read(ZrBufPosition& to, size_t n) override;

 private:
  ZrURLHandle m_handle;
  bool m_committed = false;
  bool m_close = false;
  int64_t m_offset;
};
