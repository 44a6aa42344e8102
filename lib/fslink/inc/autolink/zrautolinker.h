#pragma once
// ZrAutoLinker: maps two root folders of the user's cloud store that exist
// from the start on the web side onto this computer without asking: the
// web Carryall folder into the user's Documents folder and the web
// mobile-photos folder into the Pictures folder, each as a sub-folder named
// like the root folder, and gives them their translated product names the
// first time it sees them. The desktop application registers the names
// (registerFolderNames) and the link flags before the engine starts; the
// engine manager makes and starts one when it opens its queries, and owns
// it until the engine stops. Documents and Pictures are the XDG user
// directories ("$Documents$", "$Pictures$"); where one is missing, on a
// network file system or not a place synced folders may be, the user's
// home folder stands in for it.
//
// Logger "fs.autolink".
//
// Thread safety: the registry and the flags may be written from any thread
// (under the registry's lock). Each query has a listener of its own that
// hands its updates to handleUpdate on the "fs" pool; the link map is
// guarded by its lock, released before the folder is saved. handleUpdate
// takes the registry's lock inside the link map's, so that a folder's names
// and link are claimed by one call. start and the destructor belong to the
// owner.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerylistener.h"
#include "rootmap/zrfsrootfoldermap.h"

class ZrFsQueryManager;
class ZrQuery;
class ZrRootFolder;

class ZrAutoLinker : public ZrQueryListener {
 public:
  // The link flags.
  static constexpr uint32_t kLinkCarryall = 1;
  static constexpr uint32_t kLinkMobilePhotos = 2;
  static constexpr wchar_t kDocuments[] = L"$Documents$";
  static constexpr wchar_t kPictures[] = L"$Pictures$";
  // Where a special folder cannot be used.
  static constexpr wchar_t kFallback[] = L"$UserHome$";
  static constexpr uint32_t kNotifyMask = 3;

  // The four names of a root folder: its old and new first name and its
  // old and new second name.
  struct Names {
    std::wstring firstOld;
    std::wstring firstNew;
    std::wstring secondOld;
    std::wstring secondNew;
  };

  // Bound to the query manager's "fs" session; the workspace is this
  // computer's.
  ZrAutoLinker(ZrFsQueryManager& query, std::function<ZrDsId()> workspaceId);
  // Closes the queries.
  ~ZrAutoLinker() override;
  ZrAutoLinker(const ZrAutoLinker&) = delete;
  ZrAutoLinker& operator=(const ZrAutoLinker&) = delete;

  static void registerFolderNames(const std::wstring& firstOld, const std::wstring& firstNew, const ZrDsId& id,
                                  const std::wstring& secondOld, const std::wstring& secondNew);
  // registerFolderNames under the application's name for it.
  static void setFolderNames(const std::wstring& alternativeOld, const std::wstring& alternativeNew, const ZrDsId& id,
                             const std::wstring& nameOld, const std::wstring& nameNew) {
    registerFolderNames(alternativeOld, alternativeNew, id, nameOld, nameNew);
  }
  static void setLinkFlags(uint32_t flags);
  static uint32_t getLinkFlags();
  // Empties the registry and clears the flags (tests).
  static void resetForTesting();
  static size_t registeredCount();

  // Fills the link map from the flags and opens one live query per
  // registered root folder. The linker is bound to no query itself (its
  // queries have listeners of their own), so no query calls this start in
  // place of the listener's.
  void start() override ZR_EXCLUDES(m_lock);
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override ZR_EXCLUDES(m_lock);
  // Maps the folder into this computer's workspace below the special
  // folder; true when it is mapped here (already or now).
  bool linkRoot(ZrRootFolder& folder, const std::wstring& specialFolder);
  // Whether a local folder may take the linked roots: a place synced
  // folders may be, not on a network file system.
  static bool isAllowablePath(const std::wstring& path);
  // Whether every registered name was consumed.
  bool isDone();

 private:
  class QueryListener;

  // The platform part: whether the path lies on a network file system.
  static bool isOnNetworkFileSystem(const std::wstring& path);

  ZrFsQueryManager& m_query;
  const std::function<ZrDsId()> m_workspaceId;
  ZrMutex m_lock;
  std::map<ZrDsId, std::wstring, ZrFsRootFolderMap::DsIdOrder> m_linkMap ZR_GUARDED_BY(m_lock);
  std::vector<std::unique_ptr<QueryListener>> m_listeners;
  std::vector<std::unique_ptr<ZrQuery>> m_queries;
};
