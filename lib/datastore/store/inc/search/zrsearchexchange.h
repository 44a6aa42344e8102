#pragma once
// Record field exchange for the search layer's records (results, search
// specifications, request data) beyond the framework's helpers: narrow text,
// lists of texts, numbers, ids and records.
//
// Lists use the framework's list form: a sub-record whose fields are named
// by the element index in ten zero-padded digits, ended by an empty value;
// loading stops at the first index that is missing, empty or not of the
// element's kind and keeps what came before. Maps keyed by text are kept
// with ZrRecordMapField (object/zrrecordmapfield.h).
//
// Every "required" field throws ZrRecordException "exchange of <name> failed
// with status <1|2>" when loading finds it missing (2) or of another kind (1).
//
// Plain functions over records the caller owns; any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

// Required narrow text (a text value read as UTF-8).
void exchangeSearchUtf8Field(ZrRecordExchange& ex, const char* name, std::string& member);
// Required lists.
void exchangeSearchTextListField(ZrRecordExchange& ex, const char* name, std::vector<std::wstring>& member);
void exchangeSearchInt64ListField(ZrRecordExchange& ex, const char* name, std::vector<int64_t>& member);
void exchangeSearchDsIdListField(ZrRecordExchange& ex, const char* name, std::vector<ZrDsId>& member);
// A list of texts held in one field (a map entry, for example): false when
// the field holds no record.
void saveSearchTextList(ZrRecordField& field, const std::vector<std::wstring>& list);
bool loadSearchTextList(const ZrRecordField& field, std::vector<std::wstring>& list);
// Required list of nested records (each kept as it was read: an operand's
// saved form). Loading stops at the first element that holds no record.
void exchangeSearchRecordListField(ZrRecordExchange& ex, const char* name, std::vector<ZrRecord>& member);

// Required nested object held by value (a search field, a range): saved as
// the field's sub-record; loading fails with status 2 when the field is
// missing and 1 when it holds no record; the object's own record form may
// throw.
template <class T>
void exchangeSearchNestedField(ZrRecordExchange& ex, const char* name, T& member) {
  if (!ex.isLoading()) {
    ZrRecordField field = ex.record().getField(name);
    ZrRecordAccess::saveObject(field, member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const ZrRecordField field = ex.record().lookupField(name);
  if (!field.isValid()) ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kMissing);
  T loaded;
  if (field.getType() != ZrValue::kRecord || !ZrRecordAccess::loadObject(field, loaded)) {
    ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kWrongKind);
  }
  member = std::move(loaded);
}
