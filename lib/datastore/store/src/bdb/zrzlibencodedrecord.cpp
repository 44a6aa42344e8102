#include "bdb/zrzlibencodedrecord.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "buf/zrdatablock.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* logger() {
  static ZrLogger* const s_logger = zrGetLogger(L"datastore.bdb.encoded_record");
  return s_logger;
}

std::wstring zlibMessage(int code) { return L"zlib returned error #" + std::to_wstring(code); }

}  // namespace

ZrZlibError::ZrZlibError(int code) : ZrException(L"ZrZlibError", zlibMessage(code)), m_code(code) {}

ZrZlibEncodedRecord::ZrZlibEncodedRecord() = default;

ZrZlibEncodedRecord::ZrZlibEncodedRecord(const ZrRecord& record) {
  ZrRecord plain(record);  // shares the buffer; packing gives it one of its own
  plain.pack();
  const std::shared_ptr<ZrContigBuf> packed = plain.buffer();
  const uLong n = packed ? packed->size() : 0;
  // A value that could never be decoded again is refused when it is written.
  if (n > kMaxDecodedSize) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"refusing to encode " << n << L" bytes (limit " << kMaxDecodedSize << L")");
    throw ZrZlibError(Z_DATA_ERROR);
  }
  const uLong sized = uLong(double(n) * kOutputGrowth) + kOutputSlack;
  uLongf length = std::max(sized, compressBound(n));
  std::unique_ptr<Bytef[]> output(new Bytef[length]);
  const int rc =
      compress2(output.get(), &length, n ? packed->data() : reinterpret_cast<const Bytef*>(""), n, kCompressionLevel);
  if (rc != Z_OK) ZR_THROW(logger(), ZrZlibError(rc));
  ZrRecord& carrier = getRecord();
  carrier.getField(kDataField).setValue(ZrValue(output.get(), uint32_t(length)), 0);
  carrier.getField(kOrigSizeField).setInt32(int32_t(n), 0);
}

ZrZlibEncodedRecord::~ZrZlibEncodedRecord() = default;

std::unique_ptr<ZrDataBlock> ZrZlibEncodedRecord::decode() {
  ZrRecord& carrier = getRecord();
  int32_t declared = 0;
  ZrRecordAccess::getSignedInt32(carrier, kOrigSizeField, declared);  // 0 when missing or of another kind
  // The size comes from a stored file: checked before anything is allocated.
  if (declared < 0 || uint32_t(declared) > kMaxDecodedSize) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR,
               L"refusing to decode " << declared << L" bytes (limit " << kMaxDecodedSize << L")");
    throw ZrZlibError(Z_DATA_ERROR);
  }
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  ZrValue value;
  const ZrRecordField field = carrier.lookupField(kDataField);
  if (field.isValid() && field.getValue(value) && value.getKind() == ZrValue::kBinary) {
    value.getBinary(data, dataLength);
  }
  const uint32_t capacity = uint32_t(declared);
  // One spare byte keeps a zero declared size from asking for a null buffer;
  // zlib is still told only the declared capacity.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity + 1]);
  uLongf length = capacity;
  static const Bytef kNothing = 0;
  const int rc = uncompress(buffer.get(), &length, data ? data : &kNothing, dataLength);
  if (rc != Z_OK) ZR_THROW(logger(), ZrZlibError(rc));
  auto block = std::make_unique<ZrDataBlock>();
  block->attach(buffer.release(), capacity, length, true);
  return block;
}
