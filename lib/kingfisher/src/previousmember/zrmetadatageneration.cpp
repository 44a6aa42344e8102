/*
 * Sets the access flags of a metadata generation object and exchanges its number, with
 * kNoGeneration as the default value.
 */
#include "previousmember/zrmetadatageneration.h"

#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"

ZrMetadataGeneration::ZrMetadataGeneration() { setAccessFlags(kMetadataGenerationAccessFlags); }

ZrMetadataGeneration::~ZrMetadataGeneration() = default;

void ZrMetadataGeneration::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt32FieldWithDefault(ex, kNumberField, m_number, kNoGeneration, ZrRecordField::kLocal);
}
