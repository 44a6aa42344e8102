#pragma once
// ZrZlibEncodedRecord: the encoded record whose carrier holds the zlib stream
// (RFC 1950, level 1) of the packed plain record in "enc-data" and the plain
// record's length in "z-orig-size". Constructing it from a record compresses;
// decode() decompresses into a block of exactly the declared length. The
// declared length comes from a stored file, so it is checked against
// kMaxDecodedSize before anything is allocated, and zlib is never allowed to
// write past it: a stream that inflates to more than it declares (a zip
// bomb) fails with zlib's buffer error instead of growing the buffer.
//
// ZrZlibError carries zlib's result code ("zlib returned error #-3").
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <memory>

#include "bdb/zrencodedrecord.h"
#include "exception/zrexception.h"
#include "record/zrrecord.h"

class ZrZlibError : public ZrException {
 public:
  explicit ZrZlibError(int code);
  int code() const { return m_code; }

 private:
  int m_code;
};

class ZrZlibEncodedRecord : public ZrEncodedRecord {
 public:
  static constexpr const wchar_t* kTypeName = L"ZrZlibEncodedRecord";
  static constexpr const char* kDataField = "enc-data";
  static constexpr const char* kOrigSizeField = "z-orig-size";
  // zlib level 1: speed over size.
  static constexpr int kCompressionLevel = 1;
  // The compression buffer is sized once: n * 1.1 + 12 bytes (never less
  // than zlib's own bound), so compression never reallocates.
  static constexpr double kOutputGrowth = 1.1;
  static constexpr uint32_t kOutputSlack = 12;
  // The largest plain record a carrier may declare: the largest record the
  // core accepts at all.
  static constexpr uint32_t kMaxDecodedSize = ZrRecord::kMaxRecordSize;

  // An empty object for the factory; load then gives it a stored carrier.
  ZrZlibEncodedRecord();
  // Packs the record and compresses its bytes into the carrier; throws
  // ZrZlibError.
  explicit ZrZlibEncodedRecord(const ZrRecord& record);
  ~ZrZlibEncodedRecord() override;

  // Throws ZrZlibError: zlib's code for damaged data (-3) or a buffer that is
  // too small (-5); Z_DATA_ERROR (-3) for a declared length that is negative
  // or above kMaxDecodedSize.
  std::unique_ptr<ZrDataBlock> decode() override;
};
