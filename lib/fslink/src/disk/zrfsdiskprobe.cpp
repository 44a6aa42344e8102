#include "disk/zrfsdiskprobe.h"

#include <cwctype>
#include <string_view>

namespace {

// A USB host controller ("usb1") or a port path on a USB bus ("1-2",
// "1-2.4", "1-2:1.0").
bool isUsbComponent(std::wstring_view name) {
  if (name.size() > 3 && name.substr(0, 3) == L"usb" && std::iswdigit(name[3])) return true;
  const size_t dash = name.find(L'-');
  if (dash == 0 || dash == std::wstring_view::npos || dash + 1 >= name.size()) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (!std::iswdigit(name[i])) return false;
  }
  for (size_t i = dash + 1; i < name.size(); ++i) {
    if (!std::iswdigit(name[i]) && name[i] != L'.' && name[i] != L':') return false;
  }
  return true;
}

}  // namespace

ZrFsBusType ZrFsDiskProbe::busFromSysfsPath(const std::wstring& sysfsPath) {
  if (sysfsPath.empty()) return ZrFsBusType::kUnknown;
  const std::wstring_view path(sysfsPath);
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t end = path.find(L'/', pos);
    const size_t stop = end == std::wstring_view::npos ? path.size() : end;
    const std::wstring_view name = path.substr(pos, stop - pos);
    if (isUsbComponent(name)) return ZrFsBusType::kUsb;
    if (name == L"firewire" || name.substr(0, 7) == L"fw-host") return ZrFsBusType::kIeee1394;
    pos = stop + 1;
  }
  return ZrFsBusType::kOther;
}
