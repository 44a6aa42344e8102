#pragma once
// Field exchange forms that the cloud object records need beyond the generic
// ones of object/zrrecordaccess.h: numbers of 8 and 16 bits and signed
// optional 32-bit numbers with explicit field flags, optional paths, and the
// text-to-text map. They keep the generic rules: loading a required field
// that is missing (status 2) or cannot be read as its kind (status 1) throws
// ZrRecordException "exchange of <name> failed with status <n>"; an optional
// field takes its default instead, and is saved only when the record already
// has it or the value differs from the default. Integers are stored without
// their width, so a narrow number is written as its 32-bit form.
//
// The map is a sub-record with one text field per entry, named by the key's
// UTF-8 text. Saving rewrites the entries of the map into the existing
// sub-record and sets the fields of keys no longer in the map to the null
// value; loading skips null fields and empty texts and fails (status 1, map
// emptied) at a field that holds no text.
//
// The text list is the framework's list layout (fields named by the
// ten-digit zero-padded index, ended by a null field) with a text per
// element; loading stops at the first element that is missing, null or no
// text, keeping the ones before it.
//
// Thread safety: plain functions on records and members the caller owns.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "object/zrrecordaccess.h"

namespace zr_cloud_fields {

using TextMap = std::map<std::wstring, std::wstring>;

// Status as the generic getters; the output is 0 unless found.
int getUInt8(const ZrRecord& record, const char* name, uint8_t& out);
int getUInt16(const ZrRecord& record, const char* name, uint16_t& out);
int getInt16(const ZrRecord& record, const char* name, int16_t& out);

void exchangeUInt8Field(ZrRecordExchange& ex, const char* name, uint8_t& member, uint8_t flags);
void exchangeUInt8FieldWithDefault(ZrRecordExchange& ex, const char* name, uint8_t& member, uint8_t def, uint8_t flags);
void exchangeUInt16Field(ZrRecordExchange& ex, const char* name, uint16_t& member, uint8_t flags);
void exchangeUInt16FieldWithDefault(ZrRecordExchange& ex, const char* name, uint16_t& member, uint16_t def,
                                    uint8_t flags);
void exchangeInt16Field(ZrRecordExchange& ex, const char* name, int16_t& member, uint8_t flags);
void exchangeSignedInt32FieldWithDefault(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def,
                                         uint8_t flags);
// Optional path (a ZrPath or a class constructible from one, such as
// ZrDsId), default the empty path.
template <class P>
void exchangeOptionalPathField(ZrRecordExchange& ex, const char* name, P& member, uint8_t flags) {
  if (ex.isLoading()) {
    ZrPath path;
    if (ZrRecordAccess::getPath(ex.record(), name, path) == ZrRecordAccess::kFound) {
      member = P(path);
    } else {
      member = P();
    }
    return;
  }
  if (!ex.record().lookupField(name).isValid() && member.isEmpty()) return;
  ZrRecordAccess::setPath(ex.record(), name, member, flags);
}

// Status 2 for a missing field, 1 for one that is not a sub-record or holds
// an entry that is not text (the map is then empty), else 0.
int getTextMap(const ZrRecord& record, const char* name, TextMap& out);
// Writes the map into the field, creating the field when it is missing.
void setTextMap(ZrRecord& record, const char* name, const TextMap& map, uint8_t flags);

// Required map: always written, throws on load when missing or unreadable.
void exchangeTextMapField(ZrRecordExchange& ex, const char* name, TextMap& member, uint8_t flags);
// Optional map: a missing or unreadable field loads as an empty map; a
// missing field is created only for a map that is not empty.
void exchangeTextMapFieldWithDefault(ZrRecordExchange& ex, const char* name, TextMap& member, uint8_t flags);

using TextList = std::vector<std::wstring>;

// Status 2 for a missing field, 1 for one that holds no list (the list is
// then empty), else 0.
int getTextList(const ZrRecord& record, const char* name, TextList& out);
// Optional list: a missing or unreadable field loads as an empty list; an
// existing field is rewritten whole, a missing one created only for a list
// that is not empty.
void exchangeTextListFieldWithDefault(ZrRecordExchange& ex, const char* name, TextList& member, uint8_t flags);

}  // namespace zr_cloud_fields
