#pragma once
// Stand-ins for what tests and benchmarks that build the sync engine
// (ZrFsManager, or its roots manager and watcher alone) hand it from
// outside: the engine's core that change detection calls when a test builds
// change detection alone (EngineStub: every call does nothing; a subclass
// notes what its test looks at; for the whole manager, its reconciliator),
// a start host
// with nothing to wipe, a disk probe for a volume mounted by hand, a
// publisher of the user's messages that shows nothing (and one that notes
// the missing roots), and the engine manager's options over them.
//
// Thread safety: the stubs keep no state; what a subclass notes is its own
// to guard (the engine calls them on its pools).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsreconciliator.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfswatcherlistener.h"
#include "engine/zruimessagepublisher.h"
#include "fs/zrfilestat.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "manager/zrfsmanager.h"
#include "manager/zrfsstarthost.h"

namespace zrfstest {

// The engine's core as change detection sees it: the watcher's listener,
// the file look-ups, the scan scheduler and the reconciliator, all idle.
class EngineStub : public ZrFsWatcherListener,
                   public ZrFsEngineServices,
                   public ZrFsScanScheduler,
                   public ZrFsReconciliator {
 public:
  void add(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void remove(const ZrFsFilePath&, const ZrFsInfo*) override {}
  void move(const ZrFsFilePath&, const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void edit(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void attributes(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsAttributeSet&, const ZrFsInfo*) override {}
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath&, ZrFsInfo&) override { return ZR_FS_OK; }
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath&) override { return nullptr; }
  bool canOpenEntry(const std::wstring&) override { return true; }
  void getNestedRoots(const ZrFsFilePath&, std::vector<ZrFsFilePath>&) override {}
  void scheduleScan(const ZrFsFilePath&) override {}
  void cancelScan(const ZrFsFilePath&) override {}
  void reconcileScannedEntry(const ZrFsFilePath&, const ZrFileStat&) override {}
  void queryUnreconciledFiles() override {}
  void reconcileMountedDisk(const ZrFsFilePath&) override {}
};

// Nothing wipes; the sync manager's start is not watched.
class StartHost : public ZrFsStartHost {
 public:
  bool waitForInitialWipeCheck(std::chrono::milliseconds) override { return true; }
  bool isWiping() override { return false; }
  void manualStart() override {}
};

// A computer whose one volume is a folder the test mounts by hand
// (ZrFsDiskManager::onMount): no mount table, no devices.
class FolderProbe : public ZrFsDiskProbe {
 public:
  bool readMountTable(ZrFsMountTable&) override { return false; }
  bool readBlockDevice(uint32_t, uint32_t, ZrFsBlockDevice&) override { return false; }
  bool findFileSystemUuid(const ZrFsMountEntry&, std::wstring&) override { return false; }
  bool canReadVolume(const std::wstring&) override { return true; }
  int openMountTableWatch() override { return -1; }
};

// Shows the user nothing.
class QuietPublisher : public ZrUiMessagePublisher {
 public:
  void showLockedFileUploadMessage(const std::wstring&) override {}
  void showLockedFileDownloadMessage(const std::wstring&) override {}
  void showMissingRootMessage(const std::wstring&) override {}
  void showFolderChangedBucketMessage(const std::wstring&, const std::wstring&) override {}
  void showDaemonErrorMessage() override {}
  void showIntallationErrorMessage() override {}
  void showSharedFolderMovedMessage(const std::wstring&) override {}
  void showSharedFolderNestedMessage(const std::wstring&, const std::wstring&) override {}
  void showSharedFolderNoLongerSyncedMessage(const std::wstring&) override {}
  void showSharedFolderRenamedMessage(const std::wstring&) override {}
  void showVolumeIdConflictMessage(const std::wstring&, const std::wstring&) override {}
  void hideLockedFileMessage(const std::wstring&) override {}
};

// Notes the paths of the missing-root messages.
class MissingRootPublisher : public QuietPublisher {
 public:
  void showMissingRootMessage(const std::wstring& path) override { missing.push_back(path); }
  std::vector<std::wstring> missing;
};

// The engine manager's options for an engine in dataDirectory over the
// volume and login manager given (null: the process's), whose host and
// reconciliator are the ones given; storage and file cache are the
// process's unless the caller sets them.
inline ZrFsManager::Options engineOptions(const std::wstring& dataDirectory, ZrVolume* volume, ZrLoginManager* logins,
                                          ZrFsDiskManager& disks, ZrFsStartHost& host,
                                          ZrFsReconciliator& reconciliator) {
  ZrFsManager::Options options;
  options.dataDirectory = dataDirectory;
  options.volume = volume;
  options.logins = logins;
  options.disks = &disks;
  options.host = &host;
  options.reconciliator = &reconciliator;
  return options;
}

}  // namespace zrfstest
