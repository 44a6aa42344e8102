#pragma once
// ZrStorageTxn: a transaction of the storage layer opened for reading one
// stored file from an offset, as a connection needs it to stream a file
// reply: how many bytes it offers and a read of the next bytes straight into
// a buffer. The storage layer's read transactions derive from it; the
// connection gets them from the installed ZrStoredFileReader and owns them.
//
// Thread safety: none; a transaction is used by one thread at a time (the
// connection's output, under its output lock).

#include <cstddef>
#include <cstdint>

class ZrBufPosition;

class ZrStorageTxn {
 public:
  virtual ~ZrStorageTxn();

  // Bytes available from the transaction's offset to the end of the file;
  // negative when unknown.
  virtual int64_t getSize() = 0;
  // Reads up to n bytes at the writing position, which advances past them.
  // Returns the bytes read (0 at the end of the file) or a negative value on
  // failure; may throw the storage layer's exception (ZrStorageException).
  virtual int64_t read(ZrBufPosition& to, size_t n) = 0;
};
