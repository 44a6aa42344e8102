#pragma once
// The validators configuration listeners attach to check their part of a
// configuration before they read it (see ZrValidator):
//
//   ZrConstValidator     never fails as built; the inner check of a selector
//                        that only asks for an element's presence.
//   ZrElementSelector    finds a child element by name and hands it to an
//                        inner validator; a missing required child fails.
//   ZrAttrValueValidator reads one attribute as an integer, a boolean or a
//                        text and compares it with a fixed typed value.
//
// A failure throws ZrInvalidConfigException naming the attribute, its value
// and the expectation, followed by the validator's context; an attribute that
// cannot be read as its type throws the element's ZrConfigElementException.
//
//   listener->addValidator(new ZrElementSelector(
//       L"ZrEventLoop", L"event_loop", true,
//       std::make_unique<ZrAttrValueValidator>(L"ZrEventLoop", ZrValue(int32_t(0)),
//                                              ZrAttrValueValidator::kMustBeGreater)));
//
// Thread safety: validators hold only constant data once built and change
// nothing, so one may run on any thread (element reads take the element lock).

#include <cstdint>
#include <memory>
#include <string>

#include "config/zrvalidator.h"

class ZrConfigElement;
class ZrValue;

class ZrConstValidator : public ZrValidator {
 public:
  ZrConstValidator();

  // Throws ZrInvalidConfigException (message, context) when pass is false.
  void validate(ZrConfigElement* element) override;

 private:
  bool m_pass = true;
  std::wstring m_message;
};

class ZrElementSelector : public ZrValidator {
 public:
  // Checks the root's child elementName with inner (owned); a missing child
  // fails only when required.
  ZrElementSelector(const std::wstring& context, const std::wstring& elementName, bool required,
                    std::unique_ptr<ZrValidator> inner);
  ~ZrElementSelector() override;

  void validate(ZrConfigElement* element) override;

 private:
  std::wstring m_elementName;
  bool m_required;
  std::unique_ptr<ZrValidator> m_inner;
};

class ZrAttrValueValidator : public ZrValidator {
 public:
  // How the attribute is read.
  static constexpr uint8_t kTypeNone = 0;  // nothing is tested
  static constexpr uint8_t kTypeInteger = 1;
  static constexpr uint8_t kTypeInteger2 = 2;  // read and compared as kTypeInteger
  static constexpr uint8_t kTypeBool = 3;
  static constexpr uint8_t kTypeText = 4;
  // Integer comparisons of the value with the expected value.
  static constexpr int32_t kMustEqual = 0;
  static constexpr int32_t kMustNotEqual = 1;
  static constexpr int32_t kMustBeLess = 2;
  static constexpr int32_t kMustBeGreater = 3;

  // The pass-through validator: attribute "passthrough", not required,
  // type none; it never fails.
  explicit ZrAttrValueValidator(const std::wstring& context);
  // The thread-count validator: "num_threads" is required and must be an
  // integer that stands in the given comparison with expected.
  ZrAttrValueValidator(const std::wstring& context, const ZrValue& expected, int32_t comparison);
  // Any attribute, type and comparison (the comparison applies to integers).
  ZrAttrValueValidator(const std::wstring& context, bool required, const std::wstring& attributeName, uint8_t type,
                       const ZrValue& expected, int32_t comparison);
  ~ZrAttrValueValidator() override;

  void validate(ZrConfigElement* element) override;

 private:
  [[noreturn]] void fail(const ZrValue& value, const wchar_t* expectation) const;

  bool m_required;
  std::wstring m_attributeName;
  uint8_t m_type;
  std::shared_ptr<const ZrValue> m_expected;  // null: no expected value
  int32_t m_comparison;
};
