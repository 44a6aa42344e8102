#pragma once
// ZrMetadataGeneration: the record that carries the metadata generation
// number of the user's bucket; the client library keeps one in the local
// volume (at ZrDsIdManager::getMetadataGenerationDsId) and reads and writes
// its number.
//
// Record: the fields of ZrDatastoreObject, then "metadata_generation_number"
// (unsigned 32-bit, optional with default kNoGeneration, all bits set,
// field flags 1). A new record holds 0, and access flags "f" 12 instead of
// the datastore object's 15; a record without the number loads as
// kNoGeneration.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrMetadataGeneration : public ZrDatastoreObject {
 public:
  static constexpr char kNumberField[] = "metadata_generation_number";
  static constexpr uint32_t kNoGeneration = 0xFFFFFFFFu;
  static constexpr uint32_t kMetadataGenerationAccessFlags = 12;

  ZrMetadataGeneration();
  ZrMetadataGeneration(const ZrMetadataGeneration&) = default;
  ZrMetadataGeneration& operator=(const ZrMetadataGeneration&) = default;
  ~ZrMetadataGeneration() override;

  void exchange(ZrRecordExchange& ex) override;

  uint32_t getNumber() const { return m_number; }
  void setNumber(uint32_t number) { m_number = number; }

 private:
  uint32_t m_number = 0;
};
