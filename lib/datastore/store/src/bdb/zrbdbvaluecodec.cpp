/*
 * Turns stored values into records and records into the compressed form that is written. A value
 * is either a plain record or a carrier, which wraps the compressed record and repeats its change
 * id, type path, path and user id uncompressed, so that these can be extracted without decoding.
 * readStored reports damage and returns a status, while toRecord and decodeRecord throw.
 */
#include "bdb/zrbdbvaluecodec.h"

#include "bdb/zrencodedrecord.h"
#include "bdb/zrzlibencodedrecord.h"
#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"
#include "util/zrpath.h"

namespace {

ZrLogger* valueCodecLog() {
  static ZrLogger* const s_logger = zrGetLogger(L"datastore.bdb.dbt");
  return s_logger;
}

// A value cut short or run together with other bytes is refused: its
// header's length must be its size.
void requireWholeValue(const ZrDataBlock* block) {
  const size_t size = block ? block->size() : 0;
  // The length field lies inside the header, so a shorter value must not reach the reads below. A
  // null block counts as size 0 and leaves here too.
  if (size < ZrRecord::kHeaderSize) return;  // the parser refuses it
  const uint8_t* p = block->begin() + zr_layout::kTotalLengthAt;
  // The length is stored high byte first: the bytes 0, 0, 1, 44 mean 300, and a value of 299 or
  // 301 bytes is refused.
  const uint32_t total = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  if (total != size) {
    ZR_THROW(valueCodecLog(), ZrRecordException(L"invalid record: bad size " + std::to_wstring(total) +
                                                L" for a value of " + std::to_wstring(size) + L" bytes"));
  }
}

}  // namespace

std::unique_ptr<ZrRecord> ZrBdbValueCodec::toRecord(const void* data, uint32_t size) {
  auto block = std::make_unique<ZrDataBlock>();
  if (size > 0) block->assign(size, data);
  return toRecord(std::move(block));
}

std::unique_ptr<ZrRecord> ZrBdbValueCodec::toRecord(std::unique_ptr<ZrDataBlock> block) {
  requireWholeValue(block.get());
  auto record = std::make_unique<ZrRecord>(ZrRecord::kUnbound);
  // release gives the block up to the record, so it must not be used here afterwards.
  record->parseDataBlock(false, block.release());
  return record;
}

// Checks the length, parses the value into out and, if that is a carrier, decodes it and parses
// the result into out again. After a failed decode out still holds the carrier, so callers may use
// it only on DBS_SUCCESS.
ZrDatabaseStatus ZrBdbValueCodec::readStored(const std::wstring& store, const ZrPath& path,
                                             std::unique_ptr<ZrDataBlock> block, ZrRecord& out) {
  try {
    requireWholeValue(block.get());
  } catch (const ZrException& e) {
    ZrDamagedRecords::report(store, path, e.message());
    return DBS_DAMAGED;
  }
  ZrDatabaseStatus status = ZrDamagedRecords::parse(store, path, std::move(block), out);
  // A plain record is complete here, and so is a failed parse, whose status is passed on.
  if (status != DBS_SUCCESS || !isEncoded(out)) return status;
  std::unique_ptr<ZrDataBlock> plain;
  try {
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(out);
    auto* wrapper = dynamic_cast<ZrEncodedRecord*>(object.get());
    if (!wrapper) {
      ZrDamagedRecords::report(store, path, L"no encoding class for the type " + out.getObjectTypePath());
      return DBS_DAMAGED;
    }
    // The decoded bytes are kept outside the try block, so the wrapper built from out is gone
    // before out is parsed anew.
    plain = wrapper->decode();
  } catch (const ZrException& e) {
    ZrDamagedRecords::report(store, path, L"the encoded value does not decode: " + e.text());
    return DBS_DAMAGED;
  }
  return ZrDamagedRecords::parse(store, path, std::move(plain), out);
}

bool ZrBdbValueCodec::isEncoded(const ZrRecord& record) { return ZrEncodedRecord::isEncoded(record); }

bool ZrBdbValueCodec::isZlibEncoded(const ZrRecord& record) {
  return record.getObjectType().getName() == ZrZlibEncodedRecord::kTypeName;
}

// Unlike readStored, this throws when the type has no encoding class, and the decoded value goes
// through the length check in toRecord as well.
std::unique_ptr<ZrRecord> ZrBdbValueCodec::decodeRecord(const ZrRecord& encoded) {
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(encoded);
  auto* wrapper = dynamic_cast<ZrEncodedRecord*>(object.get());
  if (!wrapper) {
    ZR_THROW(valueCodecLog(), ZrDatastoreException(L"no encoding class for the type " + encoded.getObjectTypePath()));
  }
  return toRecord(wrapper->decode());
}

// A missing change id and a stored 0 give the same result, so callers cannot tell them apart.
int64_t ZrBdbValueCodec::extractChangeId(const ZrRecord& stored) {
  if (isEncoded(stored)) {
    int64_t changeId = 0;
    ZrRecordAccess::getInt64(stored, ZrEncodedRecord::kChangeIdField, changeId);  // 0 unless found
    return changeId;
  }
  bool ok = false;
  return ZrDatastoreObject::readChangeId(stored, ok);  // 0 unless found
}

void ZrBdbValueCodec::extractUserIdObjectType(const ZrRecord& stored, int32_t& userId, ZrPath& path,
                                              ZrObjectType& type) {
  if (isEncoded(stored)) {
    path = ZrEncodedRecord::carrierPath(stored);
    int32_t id = -1;
    // The id is set back to -1 unless the field was found, whatever the failed read left in it.
    if (ZrRecordAccess::getSignedInt32(stored, ZrEncodedRecord::kUserIdField, id) != ZrRecordAccess::kFound) id = -1;
    userId = id;
    // This is the type of the wrapped record; the carrier's own type would merely name the
    // encoding.
    type = ZrEncodedRecord::carrierType(stored);
    return;
  }
  ZrPath p;
  ZrRecordAccess::getPath(stored, "p", p);  // cleared unless found
  userId = ZrDsId::findBucketId(p);
  path = p;
  type = stored.getObjectType();
}

// Gives the owner from the first live membership in the map's order, or an empty path when there
// is none. The record is read as it stands, so a carrier has to be decoded first.
void ZrBdbValueCodec::extractParentInVector(const ZrRecord& stored, const std::wstring& vectorName, ZrPath& out) {
  out = ZrPath();
  ZrMembershipMap memberships;
  ZrDatastoreObject::readMemberships(stored, memberships);
  for (const auto& [key, membership] : memberships) {
    if (!membership.isRemoved() && membership.getVectorName() == vectorName) {
      out = membership.getOwner();
      return;
    }
  }
}

// Builds one text per membership, removed ones included. A removed membership in "items" owned by
// "/1/a" gives "items", separator, "1", separator, "/1/a". The owner comes last so that name and
// flag alone form a prefix shared by all owners. ZrBdbRefVectorMembershipIndex relies on this
// order.
void ZrBdbValueCodec::extractMembershipKeys(const ZrRecord& stored, std::vector<std::wstring>& out) {
  ZrMembershipMap memberships;
  ZrDatastoreObject::readMemberships(stored, memberships);
  for (const auto& [key, membership] : memberships) {
    std::wstring text = membership.getVectorName();
    text += kMembershipKeySeparator;
    text += membership.isRemoved() ? L'1' : L'0';
    text += kMembershipKeySeparator;
    text += membership.getOwner().getPath();
    out.push_back(std::move(text));
  }
}

// Compresses the record and copies onto the carrier the fields that the extract methods read back.
// Path and user id come from the path argument, not from the record's own field.
std::unique_ptr<ZrRecord> ZrBdbValueCodec::encodeForStorage(const ZrRecord& record, const ZrPath& path) {
  ZrZlibEncodedRecord encoded(record);
  ZrRecord& carrier = encoded.getRecord();
  bool hasChangeId = false;
  const int64_t changeId = ZrDatastoreObject::readChangeId(record, hasChangeId);
  // A record without a change id leaves the field out, and extractChangeId then returns 0.
  if (hasChangeId) ZrRecordAccess::setInt64(carrier, ZrEncodedRecord::kChangeIdField, changeId, 0);
  ZrRecordAccess::setString(carrier, ZrEncodedRecord::kTypePathField, record.getObjectTypePath(), 0);
  ZrRecordAccess::setPath(carrier, ZrEncodedRecord::kPathField, path, 0);
  ZrRecordAccess::setSignedInt32(carrier, ZrEncodedRecord::kUserIdField, ZrDsId::findBucketId(path), 0);
  // The carrier belongs to the local wrapper, so it is packed once its fields are set and returned
  // as a new record.
  carrier.pack();
  return std::make_unique<ZrRecord>(carrier);
}
