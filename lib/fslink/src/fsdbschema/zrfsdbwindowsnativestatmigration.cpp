/*
 * Translates the old "file_attr" bits of file info records into native attribute bits and stores
 * them in the attributes field. Other records are copied as they are, and the old field stays in
 * the copy.
 */
#include "fsdbschema/zrfsdbwindowsnativestatmigration.h"

#include <cstdint>

#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

constexpr char kOldAttributesField[] = "file_attr";

// Bits of the old attributes.
constexpr uint64_t kOldFile = 0x1;
constexpr uint64_t kOldDirectory = 0x2;
constexpr uint64_t kOldHidden = 0x8;

// Native attribute bits.
constexpr uint32_t kNativeHidden = 0x2;
constexpr uint32_t kNativeDirectory = ZrFsInfo::kAttributeDirectory;
constexpr uint32_t kNativeNormal = 0x80;

// The unsigned "file_attr"; false when the record has none.
bool oldAttributes(const ZrRecord& record, uint64_t& out) {
  const ZrRecordField field = record.lookupField(kOldAttributesField);
  // A missing field, an unreadable value and one that does not convert to an unsigned integer all
  // give false, and convert then treats the record as a plain file.
  ZrValue value;
  return field.isValid() && field.getValue(value) && value.getInteger(out, ZrValue::kUnsignedBlock);
}

}  // namespace

ZrFsDbWindowsNativeStatMigration::ZrFsDbWindowsNativeStatMigration() : ZrFsDbMigration(kName) {}

ZrFsDbWindowsNativeStatMigration::~ZrFsDbWindowsNativeStatMigration() = default;

bool ZrFsDbWindowsNativeStatMigration::convert(const ZrRecord& source, ZrRecord& target) {
  target = source;
  if (!isFsInfo(source)) return true;
  uint32_t native = 0;
  uint64_t old = 0;
  const bool present = oldAttributes(source, old);
  if (!present) {
    native = kNativeNormal;
    ZR_LOG(log(), ZR_LOG_DEBUG3, L"Migrating as a file (no info)");
  } else if (old & kOldDirectory) {
    // The directory bit is tested first and wins when the file bit is set too.
    native |= kNativeDirectory;
    ZR_LOG(log(), ZR_LOG_DEBUG3, L"Migrating as directory" << old);
  } else if (old & kOldFile) {
    native |= kNativeNormal;
    ZR_LOG(log(), ZR_LOG_DEBUG3, L"Migrating as a file" << old);
  }
  // Hidden is added on top of the kind: old 0x8 alone gives 0x2, and old 0xA gives the directory
  // bit plus 0x2.
  if (present && (old & kOldHidden)) {
    native |= kNativeHidden;
    ZR_LOG(log(), ZR_LOG_DEBUG3, L"Migrating as hidden" << old);
  }
  ZrRecordAccess::setInt32(target, ZrFsInfo::kAttributesField, native, ZrRecordAccess::kKeepFlags);
  return true;
}
