#include "schema/zrfieldschema.h"

#include <cstdint>
#include <limits>
#include <sstream>

#include "log/zrlog.h"
#include "schema/zrrecordschemaexception.h"

namespace {

ZrLogger* const s_fieldSchemaLog = zrGetLogger(L"framework.record.schema");

[[noreturn]] void throwFieldError(const wchar_t* message) {
  ZR_THROW(s_fieldSchemaLog, ZrRecordSchemaException(message, ZrRecordSchemaException::kFieldError));
}

template <typename Number>
bool extractsWhole(const std::wstring& text) {
  std::wistringstream in(text);
  Number value{};
  in >> value;
  if (in.fail()) return false;
  // Nothing may follow the number, not even a blank.
  return in.peek() == std::char_traits<wchar_t>::eof();
}

// A wide stream reads "-1" into an unsigned number as its wrapped value;
// the unsigned 32-bit form accepts digits only after the leading blanks.
bool isWholeUint32(const std::wstring& text) {
  std::wistringstream in(text);
  in >> std::ws;
  if (in.peek() == L'-') return false;
  uint64_t value = 0;
  in >> value;
  if (in.fail() || in.peek() != std::char_traits<wchar_t>::eof()) return false;
  return value <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

const std::wstring& ZrFieldSchema::defaultValue() const {
  if (m_type == kRecord) throwFieldError(L"subrecord fields can't have default values");
  return m_default;
}

void ZrFieldSchema::setDefaultValue(std::wstring value) {
  if (m_type == kRecord) throwFieldError(L"subrecord fields can't have default values");
  m_default = std::move(value);
}

const ZrObjectType& ZrFieldSchema::subtype() const {
  if (m_type != kRecord) throwFieldError(L"only subrecord fields can have a subtype");
  return m_subtype;
}

void ZrFieldSchema::setSubtype(const ZrObjectType& subtype) {
  if (m_type != kRecord) throwFieldError(L"only subrecord fields can have a subtype");
  m_subtype = subtype;
}

bool ZrFieldSchema::isValidDefault(uint8_t type, const std::wstring& text) {
  if (text.empty()) return true;
  switch (type) {
    case kInt:
      return extractsWhole<int64_t>(text);
    case kUint:
      return isWholeUint32(text);
    case kBool:
      return text == L"true" || text == L"false";
    default:
      return true;
  }
}
