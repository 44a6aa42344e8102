/*
 * Makes a collection of contacts whose names are stored trimmed.
 */
#include "contact/zrcontactgroup.h"

#include "contact/zrcontactutil.h"
#include "dsobject/zrrefvector.h"

// Safe to call here because the base class, which owns the vector, is already constructed.
ZrContactGroup::ZrContactGroup() : m_contacts(&getRefVector(L"contacts")) {}

ZrContactGroup::~ZrContactGroup() = default;

void ZrContactGroup::exchange(ZrRecordExchange& ex) { ZrCollection::exchange(ex); }

void ZrContactGroup::setName(const std::wstring& name) {
  std::wstring trimmed = name;
  trimWhitespace(trimmed);
  ZrDatastoreObject::setName(trimmed);
}
