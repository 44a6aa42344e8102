#include "protocol/zrprotocolcore.h"

#include <mutex>

#include "config/zrconfigelement.h"
#include "record/zrrecordversion.h"

ZrProtocolCore* ZrProtocolCore::instance() {
  static std::mutex creationLock;
  static ZrProtocolCore* core = nullptr;
  std::lock_guard<std::mutex> guard(creationLock);
  if (core == nullptr) core = new ZrProtocolCore(true);
  return core;
}

ZrProtocolCore::ZrProtocolCore(bool registerForConfiguration)
    : ZrConfigListener(L"ZrProtocolCore", registerForConfiguration), ZrValidatorFactory() {}

void ZrProtocolCore::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(L"protocol_override", false);
  if (!element) return;
  const int32_t majorNumber = element->getIntAttribute(L"major", true, 0);
  const int32_t minorNumber = element->getIntAttribute(L"minor", false, 0);
  ZrRecordVersion::setVersion(static_cast<uint8_t>(majorNumber), static_cast<uint8_t>(minorNumber));
}

ZrVersion ZrProtocolCore::getProtocolVersion() {
  return ZrVersion(ZrRecordVersion::majorNumber(), ZrRecordVersion::minorNumber(), 0, 0, 0);
}
