#include "fspath/zrfscasepolicy.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "disk/zrfsdiskinfo.h"
#include "disk/zrfsdiskmanager.h"
#include "platform/zrmutex.h"

namespace {

// Aliases below this are kept in a lock-free table; aliases are handed out
// from 0 per volume met, so larger ones are rare.
constexpr int32_t kTableSize = 1024;
constexpr uint8_t kUnknown = 0;
constexpr uint8_t kSensitive = 1;
constexpr uint8_t kInsensitive = 2;

constexpr std::wstring_view kInsensitiveTypes[] = {L"vfat", L"msdos", L"umsdos", L"exfat"};

struct Policies {
  std::array<std::atomic<uint8_t>, kTableSize> table{};
  ZrMutex lock;
  std::map<int32_t, uint8_t> others ZR_GUARDED_BY(lock);
};

Policies& policies() {
  static Policies* const s_policies = new Policies();
  return *s_policies;
}

uint8_t stateOf(int32_t alias) {
  if (alias < 0) return kUnknown;
  Policies& all = policies();
  if (alias < kTableSize) return all.table[alias].load(std::memory_order_acquire);
  ZrMutexLock lock(all.lock);
  const auto found = all.others.find(alias);
  return found == all.others.end() ? kUnknown : found->second;
}

}  // namespace

bool ZrFsCasePolicy::isCaseInsensitiveType(std::wstring_view fsType) {
  for (std::wstring_view type : kInsensitiveTypes) {
    if (type == fsType) return true;
  }
  return false;
}

bool ZrFsCasePolicy::isCaseInsensitive(int32_t alias) { return stateOf(alias) == kInsensitive; }

bool ZrFsCasePolicy::isKnown(int32_t alias) { return stateOf(alias) != kUnknown; }

bool ZrFsCasePolicy::record(int32_t alias, bool caseInsensitive) {
  if (alias < 0) return false;
  const uint8_t wanted = caseInsensitive ? kInsensitive : kSensitive;
  Policies& all = policies();
  if (alias < kTableSize) {
    uint8_t expected = kUnknown;
    if (all.table[alias].compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) return caseInsensitive;
    return expected == kInsensitive;
  }
  ZrMutexLock lock(all.lock);
  return all.others.emplace(alias, wanted).first->second == kInsensitive;
}

void ZrFsCasePolicy::learn(ZrFsDiskManager& disks, int32_t alias, ZrFsDiskProbe& probe) {
  if (alias < 0 || isKnown(alias)) return;
  std::wstring rootPath;
  if (!disks.getRootPath(alias, rootPath)) return;
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(rootPath, probe);
  // A root path the mount table does not show (a folder registered by a
  // manual mount) is taken as case-sensitive once, rather than the table
  // being read again for every path of the volume.
  const ZrFsMountEntry* mount = info->mount();
  record(alias, mount != nullptr && isCaseInsensitiveType(mount->fsType));
}

void ZrFsCasePolicy::resetForTesting() {
  Policies& all = policies();
  for (auto& state : all.table) state.store(kUnknown, std::memory_order_release);
  ZrMutexLock lock(all.lock);
  all.others.clear();
}
