#pragma once
// ZrPathMsg: the body of the relay requests that address one datastore
// object by its path: "GetObject" and "RemoveObject", and (through the two
// subclasses) the counter increments.
//
// Record, in exchange order: "path" (path, required), "authtok" (a
// ZrAuthToken, required and not null), "flags" (unsigned 32-bit, required:
// the sync flags of a removal, 0 for a read), "deletion_flags" (unsigned
// 32-bit, default 0) and "vid" (unsigned 32-bit, default 0: the volume the
// sender means to reach, 0 for any). Fields at their default are not
// written.
//
// The token names who asked; the relay server decides identity from the
// connection, not from this field.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"

class ZrPathMsg : public ZrObject {
 public:
  ZrPathMsg() = default;
  ZrPathMsg(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags, uint32_t deletionFlags, uint32_t volumeId);
  ~ZrPathMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getPath() const { return m_path; }
  const ZrAuthToken& getAuthToken() const { return m_token; }
  uint32_t getFlags() const { return m_flags; }
  uint32_t getDeletionFlags() const { return m_deletionFlags; }
  uint32_t getVolumeId() const { return m_volumeId; }

 private:
  ZrDsId m_path;
  ZrAuthToken m_token;
  uint32_t m_flags = 0;
  uint32_t m_deletionFlags = 0;
  uint32_t m_volumeId = 0;
};
