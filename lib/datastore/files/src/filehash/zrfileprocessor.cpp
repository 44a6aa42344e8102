#include "filehash/zrfileprocessor.h"

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "url/zrurlhandle.h"

bool writeToHandle(const uint8_t* bytes, int64_t length, ZrURLHandle& handle) {
  if (length <= 0) return true;
  // The bytes are lent to a buffer as its one chunk; nothing is copied. The
  // smallest chunk is made first and its memory swapped for the caller's.
  ZrBuf buffer(1, true);
  {
    ZrBufPosition make(buffer);
    make.writableSpan(1);
  }
  const auto size = static_cast<size_t>(length);
  buffer.head()->block.attach(const_cast<uint8_t*>(bytes), size, size, /*owns=*/false);
  ZrBufPosition from(buffer);
  try {
    return handle.write(from, length);
  } catch (const ZrException&) {
    return false;  // logged where it was thrown
  }
}
