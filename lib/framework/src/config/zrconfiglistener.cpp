#include "config/zrconfiglistener.h"

#include "config/zrconfigmanager.h"
#include "config/zrvalidator.h"

ZrConfigListener::ZrConfigListener(const std::wstring& componentName, bool registerWithManager)
    : m_componentName(componentName) {
  if (registerWithManager) m_registered = ZrConfigManager::instance()->addListener(this);
}

ZrConfigListener::~ZrConfigListener() {
  if (m_registered) ZrConfigManager::instance()->removeListener(this);
  m_validators.clear();
}

void ZrConfigListener::addValidator(ZrValidator* validator) {
  if (validator != nullptr) m_validators.emplace_back(validator);
}
