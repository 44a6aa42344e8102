#pragma once
// Field exchange for the relay message records: the helpers they need beyond
// the generic ones of object/zrrecordaccess.h. The generic rules hold: a
// required field that is missing (status 2) or of another kind (status 1)
// fails the load with ZrRecordException "exchange of <name> failed with
// status <n>", and the member is reset to its empty value first.
//
// Thread safety: none; an exchange runs on the caller's thread over a record
// the caller owns.

#include <cstdint>
#include <memory>

class ZrAuthToken;
class ZrRecord;
class ZrRecordExchange;

namespace zr_relay {

// The flags the carried datastore record ("DsObjRec") is written with: the
// record is stored as a binary value, so it travels unchanged.
constexpr uint8_t kDsObjRecFlags = 0x20;

// Required unsigned 64-bit number (counter values and amounts). The member
// keeps the bits: a value above 2^63 reads back as a negative int64_t.
void exchangeUInt64Field(ZrRecordExchange& ex, const char* name, int64_t& member);

// Required record that may be null: a null value stands for no record. A
// record stored as a sub-record or as a binary value (which is validated
// when it is taken) loads; any other kind is status 1. The loaded record
// shares the message body's buffer and copies it before a change.
void exchangeNullableRecordField(ZrRecordExchange& ex, const char* name, std::unique_ptr<ZrRecord>& member,
                                 uint8_t flags);

// Required record that must be present and not null (status 1 otherwise);
// an empty record is written as an empty sub-record.
void exchangeRequiredRecordField(ZrRecordExchange& ex, const char* name, ZrRecord& member);

// Required auth token: a nested record of type ZrAuthToken. Unlike a plain
// object field, a null value does not load (status 1), nor does a record of
// another type, so a message that loaded always names a token.
void exchangeAuthTokenField(ZrRecordExchange& ex, const char* name, ZrAuthToken& member);

}  // namespace zr_relay
