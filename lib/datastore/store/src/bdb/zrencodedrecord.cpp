/*
 * Wraps a carrier record, whose fields hold an encoded value together with the path and type kept
 * beside it. The carrier is created with the object and filled by load; access goes through
 * getRecord, which stamps the type before handing it out.
 */
#include "bdb/zrencodedrecord.h"

#include "buf/zrdatablock.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

ZrEncodedRecord::ZrEncodedRecord() : m_carrier(std::make_unique<ZrRecord>()) {}

ZrEncodedRecord::~ZrEncodedRecord() = default;

void ZrEncodedRecord::load(const ZrRecord& record) { m_carrier->copyFrom(record); }

ZrRecord& ZrEncodedRecord::getRecord() {
  // Restamped on each access, because load may have copied another type into the carrier.
  m_carrier->setObjectType(getObjectType(), false);
  return *m_carrier;
}

ZrPath ZrEncodedRecord::getCarrierPath() { return carrierPath(getRecord()); }

ZrObjectType ZrEncodedRecord::getCarrierType() { return carrierType(getRecord()); }

bool ZrEncodedRecord::isEncoded(const ZrRecord& record) { return record.getObjectType().isA(kTypeName); }

ZrPath ZrEncodedRecord::carrierPath(const ZrRecord& carrier) {
  ZrPath path;
  ZrRecordAccess::getPath(carrier, kPathField, path);  // cleared unless found
  return path;
}

ZrObjectType ZrEncodedRecord::carrierType(const ZrRecord& carrier) {
  std::wstring typePath;
  // A missing field therefore yields a ZrObjectType built from an empty type path.
  ZrRecordAccess::getString(carrier, kTypePathField, typePath);  // empty unless found
  return ZrObjectType(typePath);
}
