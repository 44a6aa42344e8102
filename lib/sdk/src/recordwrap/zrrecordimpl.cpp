#include "recordwrap/zrrecordimpl.h"

#include <memory>
#include <sstream>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrresultset.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "resultset/zrsessionresultset.h"

namespace {

ZrLogger* recordImplLog() {
  static ZrLogger* const logger = zrGetLogger(L"sdk.client");
  return logger;
}

std::string userDataFieldName(const char* key) {
  return std::string(ZRIMPL::ZrRecordImpl::kUserDataPrefix) + (key ? key : "");
}

// The field name as a value prints it: "[value string 'sdk:color']".
std::wstring fieldNameAsValue(const std::string& name) {
  std::wostringstream os;
  ZrValue(name).print(os);
  return os.str();
}

}  // namespace

namespace ZRIMPL {

ZrRecordImpl::ZrRecordImpl(ZrDatastoreObject* object) : m_object(object), m_dsObject(object) {}

ZrRecordImpl::~ZrRecordImpl() = default;

const wchar_t* ZrRecordImpl::getId() {
  const std::wstring& id = m_dsObject->getDsId().getPath();
  return id.empty() ? nullptr : id.c_str();
}

const wchar_t* ZrRecordImpl::getUserData(const char* key) {
  const std::string name = userDataFieldName(key);
  std::wstring value;
  const ZrRecordField field = m_dsObject->getRecord().lookupField(name.c_str());
  if (field.isValid() && !field.getString(value)) value.clear();
  ZR_LOG(recordImplLog(), ZR_LOG_DEBUG2,
         L"getUserData(): for id '" << m_dsObject->getDsId().getPath() << L"', key='" << fieldNameAsValue(name)
                                    << L"', got value '" << value << L"'");
  std::wstring& cached = m_userData[key ? key : ""];
  cached = std::move(value);
  return cached.empty() ? nullptr : cached.c_str();
}

void ZrRecordImpl::setUserData(const char* key, const wchar_t* value, bool synced) {
  const std::string name = userDataFieldName(key);
  const uint8_t flags = synced ? kSyncedUserDataFlags : kLocalUserDataFlags;
  ZR_LOG(recordImplLog(), ZR_LOG_DEBUG2,
         L"setUserData(): key='" << fieldNameAsValue(name) << L"', value='" << (value ? value : L"") << L"', bSynced="
                                 << synced);
  ZrRecordField field = m_dsObject->getRecord().getField(name.c_str());
  field.setString(value ? value : L"", flags);
}

const wchar_t* ZrRecordImpl::getName() {
  const std::wstring& name = m_dsObject->getName();
  return name.empty() ? nullptr : name.c_str();
}

void ZrRecordImpl::setName(const wchar_t* name) { m_dsObject->setName(name ? name : L""); }

bool ZrRecordImpl::isDeleted() { return m_dsObject->isDeleted(); }

bool ZrRecordImpl::getFsFlag() { return m_dsObject->isFullySynced(); }

int64_t ZrRecordImpl::getTc() { return m_dsObject->getCreationTime(); }

::ZrObject* ZrRecordImpl::getDatastoreObject() { return m_object; }

int ZrRecordImpl::commit() {
  ZrResultSet* resultSet = m_dsObject->getResultSet();
  auto* live = resultSet ? dynamic_cast<ZrSessionRsImpl*>(&resultSet->impl()) : nullptr;
  if (!live) return 1;
  // Blocking; on success the object takes the saved record and the result
  // set waits for a query update at least as new.
  const int result = live->saveObject(*m_dsObject) == 0 ? 0 : 1;
  live->addObject(m_dsObject->clone());
  return result;
}

}  // namespace ZRIMPL
