#include "wipe/zrdatastorewiper.h"

#include <memory>
#include <utility>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "wipe/zrdeletefilelistener.h"

namespace {

ZrLogger* wiperLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.wiper");
  return s_log;
}

constexpr wchar_t kWiperAgentName[] = L"datastore-wiper";
constexpr wchar_t kWiperQueryName[] = L"datastore-wiper";
constexpr wchar_t kWholeDatastore[] = L"/";
constexpr ZrChangeId kWiperChidMin = 0;
// Live records, and deleted ones for an execution.
constexpr ZrQuery::NotifyMask kWipeMask = ZrQuery::kNotifyLive | ZrQuery::kNotifyRemovedExecute;
constexpr int32_t kWiperFirstResult = 0;

constexpr wchar_t kFileGroupTypePath[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kFolderTypePath[] = L"ZrFolder.ZrCollection.ZrDatastoreObject";

}  // namespace

ZrDatastoreWiper::ZrDatastoreWiper(std::vector<const ZrObjectType*> types, ZrVolume* volume,
                                   ZrTaskManager* callbackManager)
    : m_types(std::move(types)), m_volume(volume), m_callbackManager(callbackManager) {}

ZrDatastoreWiper::~ZrDatastoreWiper() = default;

std::vector<const ZrObjectType*> ZrDatastoreWiper::mountTypes() {
  static const ZrObjectType s_fileGroup(kFileGroupTypePath);
  static const ZrObjectType s_folder(kFolderTypePath);
  return {&s_fileGroup, &s_folder};
}

void ZrDatastoreWiper::wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater*) {
  ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Datastore wiper start. deviceDsId = " << deviceDsId);
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kWiperAgentName);
  std::unique_ptr<ZrDatastoreSession> session = m_volume != nullptr
                                                    ? std::make_unique<ZrDatastoreSession>(m_volume, m_callbackManager)
                                                    : std::make_unique<ZrDatastoreSession>(m_callbackManager);
  session->open(token);
  bool queryFailed = false;
  {
    ZrQuery query(session.get(), ZrDsId(kWholeDatastore), kWiperChidMin);
    query.setName(kWiperQueryName);
    for (const ZrObjectType* type : m_types) query.addTest(*type, nullptr, ZrQuery::kNoLimit, kWiperFirstResult);
    ZrDeleteFileListener listener(*session);
    query.execute(&listener, kWipeMask);
    queryFailed = listener.queryFailed();
  }
  session->close();
  if (queryFailed) {
    // The replica is left (all or part of it): the wipe manager counts a
    // failed handler, it must not report this part done.
    ZR_THROW(wiperLog(),
             ZrDatastoreException(ZR_MSG(L"Datastore wiper could not run its query. deviceDsId = " << deviceDsId)));
  }
  ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Datastore wiper finish. deviceDsId = " << deviceDsId);
}
