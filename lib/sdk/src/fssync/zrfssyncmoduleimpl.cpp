#include "fssync/zrfssyncmoduleimpl.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "api/zrfssyncstatuslistener.h"
#include "api/zrsession.h"
#include "audit/zrauditdump.h"
#include "clientsession/zrwidecopy.h"
#include "disk/zrfsdiskmanager.h"
#include "download/zrfsdownloadlistener.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "fsdb/zrfsdb.h"
#include "fsdb/zrfsdbenumlistener.h"
#include "fsdbschema/zrfsdbschema.h"
#include "fsdbschema/zrfsdbschemainfo.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fssync/zrfssyncmigrationprogressadapter.h"
#include "fssync/zrfssyncstatuslisteneradapter.h"
#include "fssync/zruimessagepublisheradapter.h"
#include "log/zrlog.h"
#include "manager/zrfsmanager.h"
#include "notify/zrtasknotificationpolicy.h"
#include "record/zrrecord.h"
#include "roots/zrfsrootsmanager.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sync/zrfslocalfolders.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "workspace/zrworkspaceidrepository.h"

namespace ZRIMPL {

namespace {

std::atomic<ZrFsManager*> s_fsSyncEngine{nullptr};

// Element and attribute names of the engine database's dump.
constexpr wchar_t kFsDbDumpRoot[] = L"fsdb";
constexpr wchar_t kFsDbDumpSchema[] = L"schema";
constexpr wchar_t kFsDbDumpRevision[] = L"revision";
constexpr wchar_t kFsDbDumpBuild[] = L"build";
constexpr wchar_t kFsDbDumpReconciliation[] = L"reconciliation";
constexpr wchar_t kFsDbDumpChid[] = L"chid";
constexpr wchar_t kFsDbDumpFile[] = L"file";
// The level of the line that says the dump cannot be opened, and the level
// the logger must be above for it.
constexpr int kFsDbDumpFailureLevel = 5;
constexpr int kFsDbDumpFailureThreshold = 4;

// Writes each record of the engine's database as a "file" element.
class FsDbDumpWriter : public ZrFsDbEnumListener {
 public:
  explicit FsDbDumpWriter(ZrAuditDump& dump) : m_dump(dump) {}
  void onFsInfo(std::unique_ptr<ZrFsInfo> info) override {
    m_dump.startElement(kFsDbDumpFile);
    info->writeAudit(m_dump);
    m_dump.endElement();
  }

 private:
  ZrAuditDump& m_dump;
};

// A datastore id text, or nothing for one that is not a valid id.
bool parseFsSyncDsId(const wchar_t* text, ZrDsId& out) {
  if (text == nullptr) return false;
  try {
    out = ZrDsId(text);
    return true;
  } catch (const ZrException&) {
    return false;
  }
}

}  // namespace

ZrFsSyncModuleImpl* ZrFsSyncModuleImpl::m_pInstance = nullptr;
ZrLogger* ZrFsSyncModuleImpl::s_plog = zrGetLogger(L"sdk.ZrFsSyncModuleImpl");

ZrFsSyncModuleImpl::ZrFsSyncModuleImpl() { m_pInstance = this; }

ZrFsSyncModuleImpl::ZrFsSyncModuleImpl(ZrFsSyncModuleImpl& source) : ZR::ZrFsSyncModule(source) { takeFrom(source); }

ZrFsSyncModuleImpl& ZrFsSyncModuleImpl::operator=(ZrFsSyncModuleImpl& source) {
  if (this == &source) return *this;
  deleteAdapters();
  takeFrom(source);
  return *this;
}

ZrFsSyncModuleImpl::~ZrFsSyncModuleImpl() {
  deleteAdapters();
  if (m_pInstance == this) m_pInstance = nullptr;
}

void ZrFsSyncModuleImpl::takeFrom(ZrFsSyncModuleImpl& source) {
  m_statusAdapter = source.m_statusAdapter;
  m_migrationAdapter = source.m_migrationAdapter;
  m_uiPublisherAdapter = source.m_uiPublisherAdapter;
  source.m_statusAdapter = nullptr;
  source.m_migrationAdapter = nullptr;
  source.m_uiPublisherAdapter = nullptr;
  m_migrationListener = source.m_migrationListener;
  m_downloadAdapter.setListener(source.m_downloadAdapter.getListener());
  m_binDestPath = source.m_binDestPath;
  m_started = source.m_started;
}

void ZrFsSyncModuleImpl::deleteAdapters() {
  // The engine must not keep a publisher that goes.
  ZrFsManager* engine = getFsManager();
  if (engine != nullptr && m_uiPublisherAdapter != nullptr) engine->setUiMessagePublisher(nullptr);
  delete m_uiPublisherAdapter;
  m_uiPublisherAdapter = nullptr;
  m_downloadAdapter.setListener(nullptr);
  delete m_migrationAdapter;
  m_migrationAdapter = nullptr;
  delete m_statusAdapter;
  m_statusAdapter = nullptr;
}

ZrFsSyncModuleImpl* ZrFsSyncModuleImpl::getInstance() { return m_pInstance; }

void ZrFsSyncModuleImpl::setFsManager(ZrFsManager* manager) { s_fsSyncEngine.store(manager); }

ZrFsManager* ZrFsSyncModuleImpl::getFsManager() { return s_fsSyncEngine.load(); }

// ---- Lifecycle ----

ZR::ZrModule::ZrModuleStatus ZrFsSyncModuleImpl::start(ZR::ZrSession* session) {
  auto* policy =
      session != nullptr ? dynamic_cast<ZrTaskNotificationPolicy*>(session->getNotificationPolicy()) : nullptr;
  if (policy == nullptr) return kModuleRefused;
  delete m_statusAdapter;
  m_statusAdapter = new ZrFsSyncStatusListenerAdapter(policy->getTaskManager());
  m_started = true;
  return kModuleOk;
}

ZR::ZrModule::ZrModuleStatus ZrFsSyncModuleImpl::stop() {
  m_started = false;
  return kModuleOk;
}

bool ZrFsSyncModuleImpl::isReady() { return m_started; }

void ZrFsSyncModuleImpl::setBinDestPath(const wchar_t* path) { m_binDestPath = zrWideText(path); }

void ZrFsSyncModuleImpl::registerMigrationProgressListener(ZR::ZrFsSyncMigrationProgressListener* listener) {
  m_migrationListener = listener;
  if (m_migrationAdapter != nullptr) m_migrationAdapter->setListener(listener);
}

void ZrFsSyncModuleImpl::unregisterMigrationProgressListener() { registerMigrationProgressListener(nullptr); }

void ZrFsSyncModuleImpl::createProgressListener(ZR::ZrThreadNotificationPolicy* policy) {
  auto* taskPolicy = dynamic_cast<ZrTaskNotificationPolicy*>(policy);
  if (taskPolicy == nullptr) return;
  delete m_migrationAdapter;
  m_migrationAdapter = new ZrFsSyncMigrationProgressAdapter(taskPolicy->getTaskManager(), m_migrationListener);
}

void ZrFsSyncModuleImpl::registerUiMessagePublisher(ZR::ZrFsUiMessagePublisher* publisher) {
  ZrUiMessagePublisherAdapter* previous = m_uiPublisherAdapter;
  m_uiPublisherAdapter = new ZrUiMessagePublisherAdapter(publisher);
  ZrFsManager* engine = getFsManager();
  // An engine already given the previous adapter is given the new one
  // before the previous goes.
  if (engine != nullptr && previous != nullptr) engine->setUiMessagePublisher(m_uiPublisherAdapter);
  delete previous;
}

void ZrFsSyncModuleImpl::startFsSyncEngine() {
  ZrFsManager* engine = getFsManager();
  if (engine == nullptr) return;
  // The engine works on this computer's workspace, which the workspace
  // manager recorded before asking for the start.
  if (engine->getLocalWorkspaceId().getPath().empty()) {
    const ZrDsId workspace = ZrWorkspaceIdRepository::instance()->getWorkspaceId();
    if (!workspace.getPath().empty()) engine->setLocalWorkspaceId(workspace);
  }
  engine->setUiMessagePublisher(m_uiPublisherAdapter);
  engine->start();
}

// ---- Queries ----

wchar_t* ZrFsSyncModuleImpl::getMappedFsPath(const wchar_t* dsId) {
  ZrDsId id;
  ZrFsManager* engine = getFsManager();
  if (engine == nullptr || !parseFsSyncDsId(dsId, id)) return nullptr;
  // The engine's record of the object, wherever it lies (the temporary
  // monitored area included).
  std::unique_ptr<ZrFsInfo> record;
  if (engine->getDb().getByDsId(id, record) != DBS_SUCCESS || record == nullptr) return nullptr;
  const std::wstring path = record->getFullPath();
  return path.empty() ? nullptr : zrNewWideCopy(path);
}

wchar_t* ZrFsSyncModuleImpl::getDsIdForMonitoredFile(const wchar_t* localPath) {
  ZrFsManager* engine = getFsManager();
  if (engine == nullptr || localPath == nullptr) return nullptr;
  const ZrFsFilePath path(localPath, nullptr);
  std::unique_ptr<ZrFsInfo> record;
  if (engine->getDb().get(path, record) != DBS_SUCCESS || record == nullptr) return nullptr;
  return zrNewWideCopy(record->getDsId().getPath());
}

const wchar_t* ZrFsSyncModuleImpl::getLocalWorkspaceDsId() const {
  ZrFsManager* engine = getFsManager();
  return zrNewWideCopy(engine != nullptr ? engine->getLocalWorkspaceId().getPath() : std::wstring());
}

wchar_t* ZrFsSyncModuleImpl::deriveTempMonitoredPath(const wchar_t* dsId) {
  ZrFsManager* engine = getFsManager();
  ZrDsId id;
  if (!m_started || engine == nullptr || !parseFsSyncDsId(dsId, id)) return nullptr;
  std::wstring path;
  if (!engine->getLocalFolders().deriveTempMonitoredPath(id, path)) return nullptr;
  return zrNewWideCopy(path);
}

bool ZrFsSyncModuleImpl::isFileDownloadComplete(const wchar_t* localPath) {
  if (localPath == nullptr) return false;
  struct stat status {};
  return ::stat(zr::toSystemPath(localPath).c_str(), &status) == 0;
}

wchar_t* ZrFsSyncModuleImpl::getRootFolderLocalPath(ZR::ZrFolder* folder) const {
  // Folder records reach the library with the folder module; until then no
  // folder can be asked for its root folder.
  (void)folder;
  return nullptr;
}

bool ZrFsSyncModuleImpl::isAnyRootPendingStopSync(wchar_t*& path) const {
  ZrFsManager* engine = getFsManager();
  if (!m_started || engine == nullptr) return false;
  std::wstring pending;
  if (!engine->getRootsManager().isAnyRootPendingStopSync(pending)) return false;
  path = zrNewWideCopy(pending);
  return true;
}

// ---- Commands ----

void ZrFsSyncModuleImpl::reprioritizeDownload(const wchar_t* dsId, const wchar_t* key, int priority) {
  ZrDsId id;
  if (!parseFsSyncDsId(dsId, id) || key == nullptr || priority < 0) return;
  ZrFileCacheManager::instance()->reprioritizeDownload(id, key, static_cast<uint32_t>(priority));
}

void ZrFsSyncModuleImpl::setStatusListener(ZR::ZrFsSyncStatusListener* listener) {
  if (m_statusAdapter != nullptr) m_statusAdapter->setListener(listener);
}

void ZrFsSyncModuleImpl::stopSyncingRoot(const wchar_t* dsId, const wchar_t* localPath,
                                         ZR::ZrFsSyncStatusListener* listener) {
  ZrFsManager* engine = getFsManager();
  ZrDsId id;
  if (!m_started || engine == nullptr || !parseFsSyncDsId(dsId, id) || localPath == nullptr) return;
  // The path goes as given: local names are case-sensitive here, so an
  // upper-cased copy would name another folder (or none).
  setStatusListener(listener);
  ZrRootOrSharedFolder root;
  engine->getRootsManager().stopSyncingRootAtPath(id, root, localPath);
}

void ZrFsSyncModuleImpl::deleteRoot(const wchar_t* dsId, ZR::ZrFsSyncStatusListener* listener) {
  ZrFsManager* engine = getFsManager();
  ZrDsId id;
  if (!m_started || engine == nullptr || !parseFsSyncDsId(dsId, id)) return;
  setStatusListener(listener);
  engine->getRootsManager().deleteRoot(id);
}

void ZrFsSyncModuleImpl::excludeFolder(const wchar_t* localPath) {
  ZrFsManager* engine = getFsManager();
  if (!m_started || engine == nullptr || localPath == nullptr) return;
  engine->getRootsManager().excludeFolder(ZrFsFilePath(localPath, nullptr));
}

void ZrFsSyncModuleImpl::unregisterStatusListener(ZR::ZrFsSyncStatusListener* listener) {
  if (m_statusAdapter != nullptr) m_statusAdapter->clearListener(listener);
}

bool ZrFsSyncModuleImpl::syncUnmappedRootFolder(const wchar_t* dsId) {
  ZrFsManager* engine = getFsManager();
  ZrDsId id;
  if (!m_started || engine == nullptr || !parseFsSyncDsId(dsId, id)) return false;
  return engine->getLocalFolders().syncUnmappedRootFolder(id);
}

bool ZrFsSyncModuleImpl::createFolder(const wchar_t* dsId) {
  ZrFsManager* engine = getFsManager();
  ZrDsId id;
  if (!m_started || engine == nullptr || !parseFsSyncDsId(dsId, id)) return false;
  return engine->getLocalFolders().createFolder(id);
}

bool ZrFsSyncModuleImpl::downloadFile(const wchar_t* dsId, ZR::ZrFsSyncDownloadProgressListener* listener) {
  ZrFsManager* engine = getFsManager();
  ZrDsId id;
  if (!m_started || engine == nullptr || listener == nullptr || !parseFsSyncDsId(dsId, id)) return false;
  m_downloadAdapter.setListener(listener);
  return engine->getDownloadListener().downloadVirtualMappedFile(id, &m_downloadAdapter);
}

void ZrFsSyncModuleImpl::setFileLock(const wchar_t* dsId, bool lock) {
  // The engine runs no virtual-drive cache cleaner yet, so no file can be
  // kept from it.
  (void)dsId;
  (void)lock;
}

// ---- Diagnostics ----

void ZrFsSyncModuleImpl::audit(ZrAuditDump* memoryDump, ZrAuditDump* fsDump, const std::wstring& dir) const {
  (void)dir;
  if (memoryDump != nullptr) ZrFsDiskManager::instance()->audit(*memoryDump);
  ZrFsManager* engine = getFsManager();
  if (engine == nullptr) return;
  if (memoryDump != nullptr) engine->audit(*memoryDump);
  if (fsDump != nullptr) engine->audit(*fsDump);
}

void ZrFsSyncModuleImpl::dumpFsDb(ZrDatastoreSession* session, const std::wstring& path) const {
  (void)session;
  ZrAuditDump dump;
  if (!dump.open(path)) {
    if (s_plog->getEffectiveLevel() > kFsDbDumpFailureThreshold) {
      ZR_LOG_LOC(s_plog, kFsDbDumpFailureLevel, L"can't open fsdb dump file at \"" << path << L"\"");
    }
    return;
  }
  ZrFsManager* engine = getFsManager();
  dump.startElement(kFsDbDumpRoot);
  dump.startElement(kFsDbDumpSchema);
  if (engine != nullptr) {
    try {
      ZrRecord record;
      if (engine->getDb().getRecord(ZrPath(ZrFsDbSchema::kSchemaInfoKey), record) == DBS_SUCCESS) {
        ZrFsDbSchemaInfo info;
        info.load(record);
        dump.writeAttribute(kFsDbDumpRevision, info.getRevision());
        dump.writeAttribute(kFsDbDumpBuild, info.getBuild());
      }
    } catch (...) {
      // A schema record that cannot be read leaves the element bare.
    }
  }
  dump.endElement();
  dump.startElement(kFsDbDumpReconciliation);
  dump.writeAttribute(kFsDbDumpChid, engine != nullptr ? engine->getReconcileChid() : uint64_t{0});
  dump.endElement();
  if (engine != nullptr) {
    FsDbDumpWriter writer(dump);
    (void)engine->getDb().getDescendants(ZrFsFilePath(), writer);
  }
  dump.endElement();
}

}  // namespace ZRIMPL
