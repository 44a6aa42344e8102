/*
 * Turns record events from the datastore into puts and removes on the search index. start() opens
 * one super-user session and, for each followed type, a standing query whose two callbacks lead to
 * saved() and removed(). saved() asks ZrSearchClusterRecords for a document and puts it, or passes
 * the record on to removed() when there is none. The three queries share the session and the
 * index, and stop() closes the queries before the session they run on. A failed index write is
 * logged and not tried again here.
 */
#include "searchcluster/zrsearchclusterfollower.h"

#include <optional>
#include <string>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "searchcluster/zrsearchclusterdocument.h"
#include "searchcluster/zrsearchclusterindex.h"
#include "searchcluster/zrsearchclusterrecords.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "upload/zrclientfailurestandingquery.h"

namespace {
namespace searchclusterfollower {

constexpr wchar_t kWholeDatastore[] = L"/";
constexpr const wchar_t* kFollowedTypes[] = {ZrSearchClusterRecords::kFileGroupTypePath,
                                             ZrSearchClusterRecords::kFolderTypePath,
                                             ZrSearchClusterRecords::kUserTypePath};

ZrLogger* followerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"service.search_cluster");
  return s_log;
}

// The datastore id of a record, read through its object; empty when it
// does not load.
ZrDsId dsIdOf(const ZrRecord& record) {
  ZrDatastoreObject object;
  try {
    object.load(record);
  } catch (const ZrException&) {
    return ZrDsId();
  }
  return object.getDsId();
}

}  // namespace searchclusterfollower
}  // namespace

namespace scf = searchclusterfollower;

// Only a reference is kept, so the index must outlive the follower, whose callbacks use it until
// stop() has closed the queries.
ZrSearchClusterFollower::ZrSearchClusterFollower(ZrSearchClusterIndex& index) : m_index(index) {}

ZrSearchClusterFollower::~ZrSearchClusterFollower() { stop(); }

void ZrSearchClusterFollower::start() {
  // m_started is not cleared by stop(), so a follower runs once: a start() after a stop() does
  // nothing.
  if (m_started) return;
  m_started = true;
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kAgentName);
  m_session = std::make_shared<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
  m_session->open(token);
  for (const wchar_t* typePath : scf::kFollowedTypes) {
    const std::wstring name = std::wstring(L"ZrSearchClusterFollower ") + typePath;
    // The first lambda builds the query and may run again after this loop has moved on, so it
    // holds its own copy of the name; typePath points to a constant with static lifetime.
    auto query = std::make_unique<ZrClientFailureStandingQuery>(
        [name, typePath](ZrDatastoreSession* session) {
          auto made = std::make_unique<ZrQuery>(session, ZrDsId(scf::kWholeDatastore), 0);
          made->setName(name);
          made->addTest(ZrObjectType(typePath), nullptr);
          return made;
        },
        [this](std::unique_ptr<ZrRecord> record) { saved(std::move(record)); },
        [this](std::unique_ptr<ZrRecord> record) { removed(std::move(record)); });
    query->open(m_session);
    m_queries.push_back(std::move(query));
  }
}

void ZrSearchClusterFollower::stop() {
  // A follower that was never started has nothing to close, and the destructor's call after an
  // explicit stop() ends here.
  if (!m_started || m_stopped) return;
  m_stopped = true;
  for (const auto& query : m_queries) query->close();
  m_queries.clear();
  if (m_session) m_session->close();
}

void ZrSearchClusterFollower::saved(std::unique_ptr<ZrRecord> record) {
  if (!record) return;
  const std::optional<ZrSearchClusterDocument> document = ZrSearchClusterRecords::documentOf(*record);
  if (document) {
    if (!m_index.put(*document)) {
      ZR_LOG_LOC(scf::followerLog(), ZR_LOG_ERROR, L"cannot index " << zr::fromNarrow(document->id));
    }
    return;
  }
  // A record that has no document (now deleted) leaves the index.
  removed(std::move(record));
}

void ZrSearchClusterFollower::removed(std::unique_ptr<ZrRecord> record) {
  if (!record) return;
  // A record whose object does not load yields an empty ZrDsId; when that gives an empty document
  // id, there is no key to remove by.
  const std::string id = ZrSearchClusterRecords::documentId(scf::dsIdOf(*record));
  if (id.empty()) return;
  // A removal that does not name its type leaves whichever index holds it.
  const std::string type = ZrSearchClusterRecords::indexTypeOf(*record);
  for (const char* index : {"f", "u"}) {
    // With type "u" the "f" pass is skipped; with an empty type both passes run, and the one whose
    // index lacks the id still succeeds.
    if (!type.empty() && type != index) continue;
    if (!m_index.remove(index, id)) {
      ZR_LOG_LOC(scf::followerLog(), ZR_LOG_ERROR, L"cannot remove " << zr::fromNarrow(id) << L" from the index");
    }
  }
}
