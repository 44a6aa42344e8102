#pragma once
// ZrFsRootMounts: the roots manager's answer to volumes coming and going.
// When a volume is unmounted its roots stop being monitored but keep their
// mappings, records and files, and wait as unmounted roots; when a volume
// is mounted the roots waiting for it are added again (the reconciliation
// change id advanced once before the first, one scan of the volume after
// them). Owned by ZrFsRootsManager, which forwards its operations of the
// same names here.
//
// Thread safety: the disk manager's notifications only queue the tasks; the
// tasks run on the manager's serial group on the "fs" pool, one at a time,
// in the order of the notifications. No state of its own.

#include <string>

class ZrFsRootsManager;

class ZrFsRootMounts {
 public:
  explicit ZrFsRootMounts(ZrFsRootsManager& manager) : m_manager(manager) {}
  ZrFsRootMounts(const ZrFsRootMounts&) = delete;
  ZrFsRootMounts& operator=(const ZrFsRootMounts&) = delete;

  void handleDiskMount(const std::wstring& volumeId);
  void handleDiskUnmount(const std::wstring& volumeId);
  // The bodies of the two tasks.
  static void diskMountedTask(ZrFsRootsManager& manager, const std::wstring& volumeId);
  static void diskUnmountedTask(ZrFsRootsManager& manager, const std::wstring& volumeId);

 private:
  ZrFsRootsManager& m_manager;
};
