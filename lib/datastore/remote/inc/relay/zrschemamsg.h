#pragma once
// ZrSchemaMsg: the body of "DevSchema", which the relay server sends each
// time its channel opens on a connection, so that the relay client can
// refuse a server of another relay schema version.
//
// Record: "schema_vers" (unsigned 32-bit, required; 0 in a new object).
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>

#include "object/zrobject.h"

class ZrSchemaMsg : public ZrObject {
 public:
  ZrSchemaMsg() = default;
  explicit ZrSchemaMsg(uint32_t schemaVersion) : m_schemaVersion(schemaVersion) {}
  ~ZrSchemaMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  uint32_t getSchemaVersion() const { return m_schemaVersion; }

 private:
  uint32_t m_schemaVersion = 0;
};
