#include "filemessage/zrfilemsg.h"

#include <utility>

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

constexpr char kGroupPath[] = "group_path";
constexpr char kGroupKey[] = "group_key";
constexpr char kOffset[] = "offset";
constexpr char kBytesRequested[] = "bytes_requested";
constexpr char kResumption[] = "resumption";
constexpr char kHash[] = "hash";
constexpr char kTransformQuery[] = "transform_query";
constexpr char kTransformType[] = "transform_type";

// Optional fields keep the flags of a field the record already has.
constexpr uint8_t kOptionalFlags = ZrRecordAccess::kKeepFlags;
constexpr uint64_t kMaxByte = 0xFF;

// An unsigned byte: missing, of another kind or wider than a byte reads 0;
// written when the record has the field or the value is not 0.
void exchangeByteField(ZrRecordExchange& ex, const char* name, uint8_t& member) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    uint64_t value = 0;
    const ZrRecordField field = record.lookupField(name);
    member = field.isValid() && field.getUInt64(value) && value <= kMaxByte ? static_cast<uint8_t>(value) : 0;
    return;
  }
  if (member == 0 && !record.lookupField(name).isValid()) return;
  record.getField(name).setValue(ZrValue(member), kOptionalFlags);
}

}  // namespace

ZrFileMsg::ZrFileMsg() : m_offset(0), m_bytesRequested(0), m_resumption(false), m_transformType(kPlainBytes) {}

ZrFileMsg::ZrFileMsg(const ZrDsId& groupPath, const std::wstring& groupKey, int64_t offset, int64_t bytesRequested,
                     std::unique_ptr<ZrFileHash> hash)
    : m_groupPath(groupPath),
      m_groupKey(groupKey),
      m_offset(offset),
      m_bytesRequested(bytesRequested),
      m_resumption(true),
      m_hash(std::move(hash)),
      m_transformType(kPlainBytes) {}

ZrFileMsg::ZrFileMsg(const ZrFileMsg& other)
    : ZrObject(other),
      m_groupPath(other.m_groupPath),
      m_groupKey(other.m_groupKey),
      m_offset(other.m_offset),
      m_bytesRequested(other.m_bytesRequested),
      m_resumption(other.m_resumption),
      m_hash(other.m_hash ? other.m_hash->clone() : nullptr),
      m_transformQuery(other.m_transformQuery),
      m_transformType(other.m_transformType) {}

ZrFileMsg& ZrFileMsg::operator=(const ZrFileMsg& other) {
  if (this == &other) return *this;
  ZrObject::operator=(other);
  m_groupPath = other.m_groupPath;
  m_groupKey = other.m_groupKey;
  m_offset = other.m_offset;
  m_bytesRequested = other.m_bytesRequested;
  m_resumption = other.m_resumption;
  m_hash = other.m_hash ? other.m_hash->clone() : nullptr;
  m_transformQuery = other.m_transformQuery;
  m_transformType = other.m_transformType;
  return *this;
}

ZrFileMsg::~ZrFileMsg() = default;

void ZrFileMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, kGroupPath, m_groupPath);
  exchangeStringField(ex, kGroupKey, m_groupKey);
  exchangeInt64Field(ex, kOffset, m_offset);
  exchangeInt64Field(ex, kBytesRequested, m_bytesRequested);
  exchangeBoolFieldWithDefault(ex, kResumption, m_resumption, false, kOptionalFlags);
  exchangeOptionalObjectField(ex, kHash, m_hash, kOptionalFlags);
  exchangeStringFieldWithDefault(ex, kTransformQuery, m_transformQuery, kOptionalFlags);
  exchangeByteField(ex, kTransformType, m_transformType);
}
