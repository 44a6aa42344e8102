#pragma once
// ZrOrganization: the account record of an organization of the service. Like
// a user it has a numeric id, which is also its bucket, and the id of the
// volume that holds that bucket; its name is the datastore object's name
// ("dn"). Users and organizations take their ids from one counter, so the
// two never share an id. The datastore authentication handler stores it
// beside the user records.
//
// Record: the fields of ZrDatastoreObject, then "orgid" and "volid"
// (unsigned 32-bit, both required). A new organization has no id yet
// ("orgid" all bits set) and volume 0 (none chosen).
//
// Thread safety: none; an organization belongs to one thread at a time.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrOrganization : public ZrDatastoreObject {
 public:
  // "orgid" before the service has assigned one (all bits set).
  static constexpr int32_t kUnassignedOrganizationId = -1;

  ZrOrganization() = default;
  ZrOrganization(const ZrOrganization&) = default;
  ZrOrganization& operator=(const ZrOrganization&) = default;
  ~ZrOrganization() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getOrganizationId() const { return static_cast<int32_t>(m_organizationId); }
  void setOrganizationId(int32_t id) { m_organizationId = static_cast<uint32_t>(id); }
  uint32_t getVolumeId() const { return m_volumeId; }
  void setVolumeId(uint32_t volumeId) { m_volumeId = volumeId; }

 private:
  uint32_t m_organizationId = static_cast<uint32_t>(kUnassignedOrganizationId);
  uint32_t m_volumeId = 0;
};
