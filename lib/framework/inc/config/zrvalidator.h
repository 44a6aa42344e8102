#pragma once
// ZrValidator: a check that a configuration listener attaches to itself. When
// a configuration is delivered with validation on, the manager runs each of
// the listener's validators on the root element, in the order they were
// added, before the listener sees it; a validator returns when the element is
// acceptable and throws (normally ZrInvalidConfigException) otherwise.
// Validators hold only constant data after construction and change nothing,
// so one may run on any thread.
//
// ZrValidatorFactory: the empty base of the components that supply
// validators; it has no operations.

#include <string>

class ZrConfigElement;

class ZrValidator {
 public:
  explicit ZrValidator(std::wstring context) : m_context(std::move(context)) {}
  ZrValidator(const ZrValidator&) = delete;
  ZrValidator& operator=(const ZrValidator&) = delete;
  virtual ~ZrValidator() = default;

  virtual void validate(ZrConfigElement* element) = 0;

  // The name of the component the validator belongs to.
  const std::wstring& getContext() const { return m_context; }

 protected:
  std::wstring m_context;
};

class ZrValidatorFactory {
 protected:
  ZrValidatorFactory() = default;
  ~ZrValidatorFactory() = default;
};
