/*
 * Renames registered root folders to their translated names and maps two well-known folders to
 * local special folders, as the datastore reports them. Names and link flags wait in a
 * process-wide registry, so they must be set before start, which copies the ids, opens one query
 * per registered id and notes which ids want a link. Query updates are forwarded to handleUpdate,
 * which claims the entries for the folder under the locks, then renames and links outside them and
 * saves once. A claimed entry is gone, so a later update of the same folder changes nothing.
 */
#include "autolink/zrautolinker.h"

#include <algorithm>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfscommonfile.h"
#include "folder/zrlocalpathvalidator.h"
#include "folder/zrspecialfolders.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "query/zrfsquerymanager.h"
#include "query/zrquery.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "session/zrdatastoresession.h"

namespace {

constexpr wchar_t kAutoLinkQueryName[] = L"autolink";

ZrLogger* autoLinkLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.autolink");
  return s_log;
}

// The names and flags the application registers before the engine starts.
struct AutoLinkRegistry {
  // Separate from a linker's own m_lock. handleUpdate takes m_lock first and this one second; code
  // that needs both must keep that order or risk a deadlock.
  ZrMutex lock;
  std::map<ZrDsId, ZrAutoLinker::Names, ZrFsRootFolderMap::DsIdOrder> names ZR_GUARDED_BY(lock);
  uint32_t flags ZR_GUARDED_BY(lock) = 0;
};

AutoLinkRegistry& autoLinkRegistry() {
  // Allocated once and never deleted, so the registry stays usable while other static objects are
  // being destroyed at exit.
  static AutoLinkRegistry* const s_registry = new AutoLinkRegistry();
  return *s_registry;
}

// The translated name of a folder called name.
std::wstring translatedName(const std::wstring& name, const ZrAutoLinker::Names& names) {
  // The second pair is tested before the first, and an empty secondOld means secondNew applies
  // whatever the folder is called. With the pairs Docs to Dokumente and Files to Dateien, "Files"
  // gives "Dateien", "Docs" gives "Dokumente", and "Music" comes back unchanged.
  if (names.secondOld.empty()) return names.secondNew;
  if (name == names.secondOld) return names.secondNew;
  if (!names.firstOld.empty() && !names.firstNew.empty() && name == names.firstOld) return names.firstNew;
  return name;
}

}  // namespace

// One query's listener: its updates go to the auto-linker.
class ZrAutoLinker::QueryListener : public ZrQueryListener {
 public:
  QueryListener(ZrAutoLinker& owner, ZrQuerySession* session) : ZrQueryListener(session), m_owner(owner) {}
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override {
    m_owner.handleUpdate(std::move(object), std::move(changes), flag);
  }

 private:
  // Not owned. The linker's destructor shuts this listener down before the linker's members go
  // away.
  ZrAutoLinker& m_owner;
};

ZrAutoLinker::ZrAutoLinker(ZrFsQueryManager& query, std::function<ZrDsId()> workspaceId)
    : ZrQueryListener(query.getFsSession()), m_query(query), m_workspaceId(std::move(workspaceId)) {}

ZrAutoLinker::~ZrAutoLinker() {
  // Queries are closed before their listeners are shut down, and both happen while the members
  // that handleUpdate uses still exist.
  for (const std::unique_ptr<ZrQuery>& query : m_queries) query->close();
  for (const std::unique_ptr<QueryListener>& listener : m_listeners) listener->shutdown();
}

void ZrAutoLinker::registerFolderNames(const std::wstring& firstOld, const std::wstring& firstNew, const ZrDsId& id,
                                       const std::wstring& secondOld, const std::wstring& secondNew) {
  AutoLinkRegistry& registry = autoLinkRegistry();
  ZrMutexLock lock(registry.lock);
  // Registering an id again replaces its earlier names.
  registry.names.insert_or_assign(id, Names{firstOld, firstNew, secondOld, secondNew});
}

void ZrAutoLinker::setLinkFlags(uint32_t flags) {
  AutoLinkRegistry& registry = autoLinkRegistry();
  ZrMutexLock lock(registry.lock);
  // Replaces the whole set of flags rather than adding to it. A linker reads them once, in start,
  // so a later change does not reach one already started.
  registry.flags = flags;
}

uint32_t ZrAutoLinker::getLinkFlags() {
  AutoLinkRegistry& registry = autoLinkRegistry();
  ZrMutexLock lock(registry.lock);
  return registry.flags;
}

void ZrAutoLinker::resetForTesting() {
  AutoLinkRegistry& registry = autoLinkRegistry();
  ZrMutexLock lock(registry.lock);
  registry.names.clear();
  registry.flags = 0;
}

size_t ZrAutoLinker::registeredCount() {
  AutoLinkRegistry& registry = autoLinkRegistry();
  ZrMutexLock lock(registry.lock);
  return registry.names.size();
}

// True when no registered names are left unclaimed, which is also the case before anything has
// been registered.
bool ZrAutoLinker::isDone() { return registeredCount() == 0; }

void ZrAutoLinker::start() {
  const int32_t bucket = ZrDsId::findBucketId(m_query.userWorkingDsId());
  const uint32_t flags = getLinkFlags();
  {
    // The link map is filled before any query opens, so the first update already finds its entry.
    ZrMutexLock lock(m_lock);
    if ((flags & kLinkCarryall) != 0) {
      ZrDsId id;
      ZrDsIdManager::instance()->getWebCarryallFolderDsId(id, bucket);
      m_linkMap[id] = kDocuments;
    }
    if ((flags & kLinkMobilePhotos) != 0) {
      ZrDsId id;
      ZrDsIdManager::instance()->getWebMobilePhotosFolderDsId(id, bucket);
      m_linkMap[id] = kPictures;
    }
  }
  std::vector<ZrDsId> ids;
  {
    AutoLinkRegistry& registry = autoLinkRegistry();
    ZrMutexLock lock(registry.lock);
    // The ids are copied so that the registry lock is free when the queries open: handleUpdate
    // takes the same lock and erases from this map.
    for (const auto& [id, names] : registry.names) ids.push_back(id);
  }
  const ZrObjectType& type = ZrObjectManager::instance().getFactory(L"ZrRootFolder").getObjectType();
  for (const ZrDsId& id : ids) {
    auto query = std::make_unique<ZrQuery>(m_query.getFsSession());
    query->setName(kAutoLinkQueryName);
    query->setPath(id);
    query->addTest(type, nullptr);
    m_queries.push_back(std::move(query));
    m_listeners.push_back(std::make_unique<QueryListener>(*this, m_query.getFsSession()));
  }
  // Opened in a second pass, once both vectors are complete, so they no longer grow when updates
  // can arrive. Query i reports to listener i.
  for (size_t i = 0; i < m_queries.size(); ++i) m_queries[i]->open(m_listeners[i].get(), kNotifyMask, false);
}

void ZrAutoLinker::handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) {
  auto* folder = dynamic_cast<ZrRootFolder*>(object.get());
  // A null object or one of another type leaves before anything is claimed.
  if (folder == nullptr) return;
  const ZrDsId id = folder->getDsId();
  bool changed = false;
  Names names;
  bool registered = false;
  std::wstring special;
  {
    // The names and the link are claimed together: when one folder is
    // handed over twice at once, one call makes both changes in one save
    // and the other changes nothing, so neither save undoes the other's.
    ZrMutexLock lock(m_lock);
    AutoLinkRegistry& registry = autoLinkRegistry();
    ZrMutexLock registryLock(registry.lock);
    auto found = registry.names.find(id);
    if (found != registry.names.end()) {
      names = found->second;
      registered = true;
      // Claimed even if the folder turns out not to need the rename below, so isDone counts
      // folders seen, not folders renamed.
      registry.names.erase(found);
    }
    auto linked = m_linkMap.find(id);
    if (linked != m_linkMap.end()) {
      special = linked->second;
      m_linkMap.erase(linked);
    }
  }
  // A folder that is already translated, or that has a local path on some workspace, keeps its
  // name.
  if (registered && !folder->isTranslated() && folder->getMappings().getLocalPaths().empty()) {
    folder->setTranslated(true);
    folder->setName(translatedName(folder->getName(), names));
    changed = true;
  }
  if (!special.empty()) {
    // Runs after the rename because linkRoot takes the local folder's name from the root: a root
    // just renamed from "Files" to "Dateien" is linked as "Dateien".
    linkRoot(*folder, special);
    changed = true;
  }
  if (changed) m_query.saveToLocalVolume(*folder);
}

bool ZrAutoLinker::linkRoot(ZrRootFolder& folder, const std::wstring& specialFolder) {
  const ZrDsId workspace = m_workspaceId ? m_workspaceId() : ZrDsId();
  const ZrDsId id = folder.getDsId();
  // Already mapped on this workspace: the existing mapping stays and this counts as success.
  if (folder.findMembership(workspace, ZrWorkspaceMappings::kRootFolderVector, false) != nullptr) return true;
  std::wstring parent = resolveSpecialFolder(specialFolder);
  if (parent.empty() || !isAllowablePath(parent)) {
    ZR_LOG(autoLinkLog(), ZR_LOG_INFO,
           L"Parent path \"" << parent << L"\" is in network drive for special folder " << specialFolder
                             << L" for root " << id << L" on workspace " << workspace);
    // An empty result here is not replaced again; it leaves path empty, and the link fails below.
    parent = resolveSpecialFolder(kFallback);
  }
  // The name comes from the datastore: it names one folder below the
  // parent, never the parent itself or a path of several folders.
  std::wstring leaf = folder.getName();
  // A slash in the name would otherwise add a path level: "A/B" becomes one component with the
  // replacement character in the middle.
  std::replace(leaf.begin(), leaf.end(), L'/', ZrFsCommonFile::kReplacement);
  const bool leafUsable = !leaf.empty() && leaf != L"." && leaf != L"..";
  // The separator is added only where the parent lacks one: "/home/u" and "Photos" give
  // "/home/u/Photos", while "/" gives "/Photos". An unusable name or parent gives an empty path,
  // which is rejected before addMapping is tried.
  const std::wstring path =
      parent.empty() || !leafUsable ? std::wstring() : parent + (parent.back() == L'/' ? L"" : L"/") + leaf;
  // The folder made there must be a place synced folders may be.
  if (path.empty() || !ZrLocalPathValidator::isAllowed(path) || !folder.getMappings().addMapping(workspace, path)) {
    ZR_LOG_LOC(autoLinkLog(), ZR_LOG_ERROR, L"failed adding root " << id << L" to workspace " << workspace);
    return false;
  }
  ZR_LOG(autoLinkLog(), ZR_LOG_INFO, L"auto linked " << id << L" to \"" << path << L"\" on workspace " << workspace);
  return true;
}

bool ZrAutoLinker::isAllowablePath(const std::wstring& path) {
  // The network check runs only for a path the validator has already accepted.
  if (!ZrLocalPathValidator::isAllowed(path) || isOnNetworkFileSystem(path)) {
    ZR_LOG(autoLinkLog(), ZR_LOG_DEBUG2, L"Path " << path << L" is not allowable");
    return false;
  }
  ZR_LOG(autoLinkLog(), ZR_LOG_DEBUG2, L"Path " << path << L" is allowable");
  return true;
}
