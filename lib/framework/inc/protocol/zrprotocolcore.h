#pragma once
// ZrProtocolCore: the protocol version written into every message header and
// record, 5.2 unless the configuration's "protocol_override" element names
// another (major, and minor defaulting to 0).
//
// Thread safety: configure runs on the configuring thread; the version is
// read from any thread (see ZrRecordVersion).

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "object/zrversion.h"

class ZrConfigElement;

class ZrProtocolCore : public ZrConfigListener, public ZrValidatorFactory {
 public:
  // The process's core, created on first use (kept to process exit).
  static ZrProtocolCore* instance();

  explicit ZrProtocolCore(bool registerForConfiguration);

  void configure(ZrConfigElement* root) override;

  // The override when one is set, else the built-in 5.2.
  static ZrVersion getProtocolVersion();
};
