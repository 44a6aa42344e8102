#pragma once
// Field exchange for the handshake and redirect records: the helpers those
// records need beyond the generic ones of object/zrrecordaccess.h. They keep
// the generic rules: loading a required field that is missing (status 2) or
// cannot be read as its type (status 1) throws ZrRecordException "exchange
// of <name> failed with status <n>"; an optional field takes its default in
// those cases, and is saved only when the record already has it or the value
// differs from the default.
//
// Sub-records held by value: a required one that is present but does not
// load (not a record, or one of its own required fields fails) counts as
// status 1; an optional one that does not load gives the default.
//
// Thread safety: none; an exchange runs on the caller's thread over a record
// the caller owns.

#include <cstdint>
#include <vector>

class ZrCapability;
class ZrObject;
class ZrRecordExchange;
class ZrRedirectInfo;
class ZrRedirectionEndPoint;

// Required unsigned 8-bit and 16-bit numbers; a missing or mistyped field
// sets the member to 0 before the exception.
void exchangeUInt8Field(ZrRecordExchange& ex, const char* name, uint8_t& member);
void exchangeUInt16Field(ZrRecordExchange& ex, const char* name, uint16_t& member);
// Optional unsigned 16-bit and signed 32-bit numbers.
void exchangeUInt16FieldWithDefault(ZrRecordExchange& ex, const char* name, uint16_t& member, uint16_t def);
void exchangeSignedInt32FieldWithDefault(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def);
// Required binary value (salts, nonces, digests); only a binary value reads.
void exchangeBinaryField(ZrRecordExchange& ex, const char* name, std::vector<uint8_t>& member);

// Required sub-record loaded into and saved from an object held by value.
void exchangeSubRecordField(ZrRecordExchange& ex, const char* name, ZrObject& member);
// The agent capability of the hello records (required).
void exchangeAgentInfoField(ZrRecordExchange& ex, const char* name, ZrCapability& member);
// The redirect sub-records (optional, default a freshly constructed one).
void exchangeRedirectionEndPointField(ZrRecordExchange& ex, const char* name, ZrRedirectionEndPoint& member);
void exchangeRedirectField(ZrRecordExchange& ex, const char* name, ZrRedirectInfo& member);
