#include "validation/zrvalidation.h"

#include <sstream>

#include "config/zrconfigelement.h"
#include "config/zrinvalidconfigexception.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* const s_validationLog = zrGetLogger(L"framework.validation");

constexpr wchar_t kDefaultContext[] = L"default";
constexpr wchar_t kNeverFails[] = L"never fails";
constexpr wchar_t kPassThroughAttribute[] = L"passthrough";
constexpr wchar_t kThreadCountAttribute[] = L"num_threads";
// What a missing optional attribute reads as before it is typed.
constexpr wchar_t kAbsentAttributeText[] = L"nomatter";

// A value as it stands in a failure message: integers in decimal, booleans
// as "true" or "false", texts as they are.
std::wstring valueText(const ZrValue& value) {
  std::wostringstream os;
  switch (value.getKind()) {
    case ZrValue::kNull:
      break;
    case ZrValue::kSigned: {
      uint64_t v = 0;
      value.getInteger(v, ZrValue::kSignedBlock);
      os << int64_t(v);
      break;
    }
    case ZrValue::kUnsigned: {
      uint64_t v = 0;
      value.getInteger(v, ZrValue::kUnsignedBlock);
      os << v;
      break;
    }
    case ZrValue::kBool: {
      bool v = false;
      value.getBool(v);
      os << (v ? L"true" : L"false");
      break;
    }
    case ZrValue::kString: {
      std::wstring v;
      value.getString(v);
      os << v;
      break;
    }
    default:
      value.print(os);
      break;
  }
  return os.str();
}

// The expected value of a validator built without one: comparable with nothing.
const ZrValue& noValue() {
  static const ZrValue* const empty = new ZrValue();
  return *empty;
}

// True when the two values can be compared and differ.
bool comparableAndUnequal(const ZrValue& value, const ZrValue& expected) {
  bool sameKind = false;
  const bool equal = ZrValue::equals(value, expected, sameKind);
  return sameKind && !equal;
}

}  // namespace

// ---- ZrConstValidator ----

ZrConstValidator::ZrConstValidator() : ZrValidator(kDefaultContext), m_message(kNeverFails) {}

void ZrConstValidator::validate(ZrConfigElement* /*element*/) {
  if (!m_pass) ZR_THROW(s_validationLog, ZrInvalidConfigException(m_message, m_context));
}

// ---- ZrElementSelector ----

ZrElementSelector::ZrElementSelector(const std::wstring& context, const std::wstring& elementName, bool required,
                                     std::unique_ptr<ZrValidator> inner)
    : ZrValidator(context), m_elementName(elementName), m_required(required), m_inner(std::move(inner)) {}

ZrElementSelector::~ZrElementSelector() = default;

void ZrElementSelector::validate(ZrConfigElement* element) {
  ZrConfigElementPtr child = element != nullptr ? element->getChild(m_elementName, false) : nullptr;
  if (child) {
    if (m_inner) m_inner->validate(child.get());
    return;
  }
  if (m_required)
    ZR_THROW(s_validationLog, ZrInvalidConfigException(L"Elem /" + m_elementName + L" is required,", m_context));
}

// ---- ZrAttrValueValidator ----

ZrAttrValueValidator::ZrAttrValueValidator(const std::wstring& context)
    : ZrValidator(context),
      m_required(false),
      m_attributeName(kPassThroughAttribute),
      m_type(kTypeNone),
      m_comparison(kMustEqual) {}

ZrAttrValueValidator::ZrAttrValueValidator(const std::wstring& context, const ZrValue& expected, int32_t comparison)
    : ZrAttrValueValidator(context, true, kThreadCountAttribute, kTypeInteger, expected, comparison) {}

ZrAttrValueValidator::ZrAttrValueValidator(const std::wstring& context, bool required,
                                           const std::wstring& attributeName, uint8_t type, const ZrValue& expected,
                                           int32_t comparison)
    : ZrValidator(context),
      m_required(required),
      m_attributeName(attributeName),
      m_type(type),
      m_expected(std::make_shared<const ZrValue>(expected)),
      m_comparison(comparison) {}

ZrAttrValueValidator::~ZrAttrValueValidator() = default;

void ZrAttrValueValidator::validate(ZrConfigElement* element) {
  if (element == nullptr) return;
  // A missing required attribute throws the element's exception here.
  const ZrValue text(element->getAttribute(m_attributeName, m_required, kAbsentAttributeText));
  const ZrValue& expected = m_expected ? *m_expected : noValue();

  switch (m_type) {
    case kTypeNone:
      return;
    case kTypeInteger:
    case kTypeInteger2: {
      // Text that is not wholly a 32-bit integer throws the element's exception.
      const ZrValue value(element->getIntAttribute(m_attributeName, m_required, 0));
      bool comparable = false;
      switch (m_comparison) {
        case kMustEqual:
          if (comparableAndUnequal(value, expected)) fail(value, L"' must be '");
          break;
        case kMustNotEqual: {
          bool sameKind = false;
          if (ZrValue::equals(value, expected, sameKind)) fail(value, L"' must not be '");
          break;
        }
        case kMustBeLess: {
          const bool less = ZrValue::lessThan(value, expected, comparable);
          if (comparable && !less) fail(value, L"' must be less than '");
          break;
        }
        case kMustBeGreater: {
          const bool greater = ZrValue::lessThan(expected, value, comparable);
          if (comparable && !greater) fail(value, L"' must be greater than '");
          break;
        }
        default:
          break;  // other comparisons check nothing
      }
      return;
    }
    case kTypeBool: {
      const ZrValue value(element->getBoolAttribute(m_attributeName, m_required, false));
      if (comparableAndUnequal(value, expected)) fail(value, L"' must be '");
      return;
    }
    case kTypeText:
      if (comparableAndUnequal(text, expected)) fail(text, L"' must be '");
      return;
    default:
      ZR_THROW(s_validationLog,
               ZrInvalidConfigException(ZR_MSG(L"Unknown type for attribute validation: " << int(m_type)), m_context));
  }
}

void ZrAttrValueValidator::fail(const ZrValue& value, const wchar_t* expectation) const {
  const ZrValue& expected = m_expected ? *m_expected : noValue();
  ZR_THROW(s_validationLog, ZrInvalidConfigException(L"Elem , attribute " + m_attributeName + L" with value '" +
                                                         valueText(value) + expectation + valueText(expected) + L"'",
                                                     m_context));
}
