/*
 * Tells whether a path lies on a network file system by matching the type number that statfs
 * reports against a fixed list.
 */
#include <sys/vfs.h>

#include <cstdint>
#include <string>

#include "autolink/zrautolinker.h"
#include "text/zrunicode.h"

namespace {

// The statfs magic numbers of network file systems.
constexpr int64_t kNfsMagic = 0x6969;
constexpr int64_t kSmbMagic = 0x517B;
constexpr int64_t kSmb2Magic = 0xFE534D42;
constexpr int64_t kCifsMagic = 0xFF534D42;
constexpr int64_t kCodaMagic = 0x73757245;
constexpr int64_t kAfsMagic = 0x5346414F;
constexpr int64_t kNinePMagic = 0x01021997;
constexpr int64_t kCephMagic = 0x00C36400;

}  // namespace

bool ZrAutoLinker::isOnNetworkFileSystem(const std::wstring& path) {
  struct statfs info {};
  if (::statfs(zr::toSystemPath(path).c_str(), &info) != 0) return false;
  // Cutting to 32 bits keeps a sign-extended f_type comparable: 0xFE534D42 held as a negative
  // number comes back as the positive constant above.
  const int64_t type = static_cast<int64_t>(static_cast<uint32_t>(info.f_type));
  return type == kNfsMagic || type == kSmbMagic || type == kSmb2Magic || type == kCifsMagic || type == kCodaMagic ||
         type == kAfsMagic || type == kNinePMagic || type == kCephMagic;
}
