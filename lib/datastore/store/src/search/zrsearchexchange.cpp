/*
 * Moves search values between members and the fields of a record, in the direction the exchange
 * gives. List members share one template that walks a required vector field, while each caller
 * supplies how an element is written and read. Text lists that sit inside a field are handled
 * apart, as a nested record with numbered fields. On loading, a value that is not found is
 * reported through throwExchangeFailed.
 */
#include "search/zrsearchexchange.h"

#include "object/zrrecordexchange.h"
#include "util/zrpath.h"

namespace {

// A required list: save(i, field) writes element i; load(field) reads one
// element, false for one of another kind (which ends the list).
template <class Save, class Load>
void exchangeSearchList(ZrRecordExchange& ex, const char* name, size_t count, Save&& save, Load&& load) {
  if (!ex.isLoading()) {
    ZrRecordAccess::setVector(ex.record(), name, count, save);
    return;
  }
  const int status = ZrRecordAccess::getVector(ex.record(), name, load);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

}  // namespace

// The value is required: there is no default to fall back on when the record lacks it.
void exchangeSearchUtf8Field(ZrRecordExchange& ex, const char* name, std::string& member) {
  if (!ex.isLoading()) {
    ZrRecordAccess::setUtf8(ex.record(), name, member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const int status = ZrRecordAccess::getUtf8(ex.record(), name, member);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

// Writes the list as a nested record: for two texts, index 0 and index 1 hold them and index 2
// holds an empty value as the end mark. An empty list has the end mark alone.
void saveSearchTextList(ZrRecordField& field, const std::vector<std::wstring>& list) {
  ZrRecord nested;
  // Room for the ten digits of the largest 32-bit index, 4294967295, and the terminating zero.
  char index[11];
  for (size_t i = 0; i < list.size(); ++i) {
    ZrRecordAccess::indexName(static_cast<uint32_t>(i), index);
    nested.getField(index).setString(list[i], ZrRecordAccess::kKeepFlags);
  }
  ZrRecordAccess::indexName(static_cast<uint32_t>(list.size()), index);
  nested.getField(index).setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  field.setRecord(nested, ZrRecordAccess::kKeepFlags);
}

// Returns false, with the list empty, when the field is not a record. An empty nested record is a
// valid empty list and returns true.
bool loadSearchTextList(const ZrRecordField& field, std::vector<std::wstring>& list) {
  list.clear();
  ZrRecord nested(ZrRecord::kUnbound);
  if (field.getType() != ZrValue::kRecord || !field.getRecord(nested)) return false;
  char index[11];
  for (uint32_t i = 0;; ++i) {
    ZrRecordAccess::indexName(i, index);
    const ZrRecordField element = nested.lookupField(index);
    std::wstring text;
    // The first index that is missing or not a string ends the list, which covers the end mark;
    // texts behind a gap are not read.
    if (!element.isValid() || element.getType() != ZrValue::kString || !element.getString(text)) break;
    list.push_back(std::move(text));
  }
  return true;
}

void exchangeSearchTextListField(ZrRecordExchange& ex, const char* name, std::vector<std::wstring>& member) {
  // Cleared before the load because the loader appends; the old elements would otherwise stay in
  // front.
  if (ex.isLoading()) member.clear();
  exchangeSearchList(
      ex, name, member.size(),
      [&member](size_t i, ZrRecordField& f) { f.setString(member[i], ZrRecordAccess::kKeepFlags); },
      [&member](const ZrRecordField& f) {
        std::wstring text;
        if (f.getType() != ZrValue::kString || !f.getString(text)) return false;
        member.push_back(std::move(text));
        return true;
      });
}

void exchangeSearchInt64ListField(ZrRecordExchange& ex, const char* name, std::vector<int64_t>& member) {
  if (ex.isLoading()) member.clear();
  exchangeSearchList(
      ex, name, member.size(),
      [&member](size_t i, ZrRecordField& f) { f.setInt64(member[i], ZrRecordAccess::kKeepFlags); },
      [&member](const ZrRecordField& f) {
        int64_t value = 0;
        // No type test here, unlike for texts: whatever getInt64 can read counts as an element.
        if (!f.getInt64(value)) return false;
        member.push_back(value);
        return true;
      });
}

void exchangeSearchDsIdListField(ZrRecordExchange& ex, const char* name, std::vector<ZrDsId>& member) {
  if (ex.isLoading()) member.clear();
  exchangeSearchList(
      ex, name, member.size(),
      [&member](size_t i, ZrRecordField& f) { f.setPath(member[i], ZrRecordAccess::kKeepFlags); },
      [&member](const ZrRecordField& f) {
        ZrPath path;
        if (!f.getPath(path)) return false;
        // Elements are stored as plain paths and become ids again on loading.
        member.emplace_back(path);
        return true;
      });
}

void exchangeSearchRecordListField(ZrRecordExchange& ex, const char* name, std::vector<ZrRecord>& member) {
  if (ex.isLoading()) member.clear();
  exchangeSearchList(
      ex, name, member.size(),
      [&member](size_t i, ZrRecordField& f) { f.setRecord(member[i], ZrRecordAccess::kKeepFlags); },
      [&member](const ZrRecordField& f) {
        ZrRecord element;
        // The type is tested first, so an element of another kind ends the list.
        if (f.getType() != ZrValue::kRecord || !f.getRecord(element)) return false;
        member.push_back(std::move(element));
        return true;
      });
}
