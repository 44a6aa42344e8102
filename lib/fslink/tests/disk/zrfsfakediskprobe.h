/*
 * Answers every probe call from values held in memory: mountinfo text for the table, and maps
 * keyed by major and minor number for devices and UUIDs. The setters and the overrides share one
 * mutex, so a test may change the facts while a watcher thread reads them. Nothing is pushed to
 * the reader; a change shows at its next call.
 */
#pragma once
// A disk probe over a mount table and device facts that a test sets; no
// real mount is touched. Mount points may be real folders (a temporary
// directory) so volume tags can be read and written there. Any thread.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"

namespace zrtest {

class FakeDiskProbe : public ZrFsDiskProbe {
 public:
  // One mountinfo line for a mount.
  static std::string line(int id, const std::string& dev, const std::string& mountPoint, const std::string& fsType,
                          const std::string& source = "src", const std::string& root = "/",
                          const std::string& options = "rw,relatime", const std::string& superOptions = "rw") {
    // Parent id is fixed at 1 and there are no optional fields before the dash. line(30, "0:40",
    // "/m", "tmpfs") gives "30 1 0:40 / /m rw,relatime - tmpfs src rw". Blanks are not escaped, so
    // a mount point with a space must be passed as \040.
    return std::to_string(id) + " 1 " + dev + " " + root + " " + mountPoint + " " + options + " - " + fsType + " " +
           source + " " + superOptions + "\n";
  }

  void setTable(const std::string& mountinfo) {
    ZrMutexLock lock(m_lock);
    m_table = mountinfo;
  }
  void addMount(const std::string& mountinfoLine) {
    ZrMutexLock lock(m_lock);
    // Appended as given: without the newline that line() adds, the next mount would run into this
    // one.
    m_table += mountinfoLine;
  }
  void setDevice(uint32_t major, uint32_t minor, const ZrFsBlockDevice& device) {
    ZrMutexLock lock(m_lock);
    m_devices[{major, minor}] = device;
  }
  void setUuid(uint32_t major, uint32_t minor, const std::wstring& uuid) {
    ZrMutexLock lock(m_lock);
    m_uuids[{major, minor}] = uuid;
  }
  void setReadable(bool readable) {
    ZrMutexLock lock(m_lock);
    m_readable = readable;
  }

  bool readMountTable(ZrFsMountTable& out) override {
    ZrMutexLock lock(m_lock);
    out = ZrFsMountTable::parse(m_table);
    return true;
  }
  bool readBlockDevice(uint32_t major, uint32_t minor, ZrFsBlockDevice& out) override {
    ZrMutexLock lock(m_lock);
    const auto found = m_devices.find({major, minor});
    // A device that was never set is a failure and leaves out unchanged.
    if (found == m_devices.end()) return false;
    out = found->second;
    return true;
  }
  bool findFileSystemUuid(const ZrFsMountEntry& entry, std::wstring& uuid) override {
    ZrMutexLock lock(m_lock);
    // Looked up by device number, not by mount point, so two mounts of one device share a UUID.
    const auto found = m_uuids.find({entry.major, entry.minor});
    if (found == m_uuids.end()) return false;
    uuid = found->second;
    return true;
  }
  bool canReadVolume(const std::wstring&) override {
    ZrMutexLock lock(m_lock);
    return m_readable;
  }
  // No descriptor to wait on, so tests prompt the check themselves, as with checkNow().
  int openMountTableWatch() override { return -1; }

 private:
  using Dev = std::pair<uint32_t, uint32_t>;
  ZrMutex m_lock;
  std::string m_table ZR_GUARDED_BY(m_lock);
  std::map<Dev, ZrFsBlockDevice> m_devices ZR_GUARDED_BY(m_lock);
  std::map<Dev, std::wstring> m_uuids ZR_GUARDED_BY(m_lock);
  bool m_readable ZR_GUARDED_BY(m_lock) = true;
};

}  // namespace zrtest
