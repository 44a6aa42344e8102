/*
 * Supplies the protocol version, which is held statically in ZrRecordVersion, so a configured
 * override takes effect for whatever reads that record, not just for callers of this singleton.
 */
#include "protocol/zrprotocolcore.h"

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "record/zrrecordversion.h"

ZrProtocolCore* ZrProtocolCore::instance() {
  static ZrListenerSingleton<ZrProtocolCore> core;
  return core.get([] { return new ZrProtocolCore(true); });
}

ZrProtocolCore::ZrProtocolCore(bool registerForConfiguration)
    : ZrConfigListener(L"ZrProtocolCore", registerForConfiguration), ZrValidatorFactory() {}

// A missing root or protocol_override element leaves the current version untouched.
void ZrProtocolCore::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(L"protocol_override", false);
  if (!element) return;
  const int32_t majorNumber = element->getIntAttribute(L"major", true, 0);
  const int32_t minorNumber = element->getIntAttribute(L"minor", false, 0);
  ZrRecordVersion::setVersion(static_cast<uint8_t>(majorNumber), static_cast<uint8_t>(minorNumber));
}

// Built afresh on each call, so it follows a later override; the last three parts are zero.
ZrVersion ZrProtocolCore::getProtocolVersion() {
  return ZrVersion(ZrRecordVersion::majorNumber(), ZrRecordVersion::minorNumber(), 0, 0, 0);
}
